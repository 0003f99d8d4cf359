# Warnings are errors of style: the tree builds clean under -Wall -Wextra.
# Floating point is part of the output, so no contraction into FMA anywhere.
add_compile_options(-Wall -Wextra -ffp-contract=off -fno-fast-math)
# __FILE__ names sources relative to the tree, as the library's records do.
add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
