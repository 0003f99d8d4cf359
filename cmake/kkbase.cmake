# The data library's text, path and buffer operations (kkstr, kkpath, kkbuffer): the file layer of
# kcore normalises data paths and fills buffers with them, so they are compiled into kcore instead of
# kbag. The files stay in the data library's folder, where their names say they belong.
set(KKBASE_SOURCES kbag/kkstr.cpp kbag/kkpath.cpp kbag/kkbuffer.cpp)
list(TRANSFORM KKBASE_SOURCES PREPEND ${KLIB_SRC}/)
add_library(kkbase OBJECT ${KKBASE_SOURCES})
target_include_directories(kkbase PUBLIC ${KLIB_SRC})
