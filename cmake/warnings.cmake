# Warnings are errors of style: the tree builds clean under -Wall -Wextra.
# Floating point is part of the output, so no contraction into FMA anywhere.
add_compile_options(-Wall -Wextra -ffp-contract=off -fno-fast-math)
# Allocation failure may hand back null from operator new (after the fatal-error path); check it.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fcheck-new>)
# __FILE__ names sources relative to the tree, as the library's records do.
add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
