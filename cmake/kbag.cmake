# The data library over LZ4, OpenSSL and zlib.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
tessmill_subsystem(kbag DIRS kbag LIBS kcore PkgConfig::LZ4 OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB)
