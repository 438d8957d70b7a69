# The Windows build (MinGW-w64, cmake/mingw-w64-x86_64.cmake): the system
# libraries that stand for OpenSSL and libcurl.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)
# std::binary_semaphore on the POSIX semaphore of winpthreads: the default,
# libstdc++'s atomic wait, can miss a release where there is no futex, and a
# stop_callback's end waits on one, so a stopped thread could hang its join.
add_compile_definitions(_GLIBCXX_USE_POSIX_SEMAPHORE=1)
# Linked statically, so a library nothing calls costs nothing.
set(TC_WIN32_LIBS ws2_32 winhttp secur32 crypt32 bcrypt shell32 ole32 uuid advapi32 userenv)

