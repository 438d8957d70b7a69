# The Windows build (MinGW-w64, cmake/mingw-w64-x86_64.cmake): the system
# libraries that stand for OpenSSL and libcurl, and which parts build yet.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)
# Linked statically, so a library nothing calls costs nothing.
set(TC_WIN32_LIBS ws2_32 winhttp secur32 crypt32 bcrypt shell32 ole32 uuid advapi32 userenv)

# The libraries (src/CMakeLists.txt) and the test folders (tests/) built for
# Windows so far. A library joins once all of it builds; a test folder once
# its tests pass under Wine. The program is built once tc_app is here.
set(TC_WINDOWS_MODULES tc_common tc_platform tc_config tc_server tc_journal tc_workspace tc_runtime_discovery tc_llm_proxy tc_runtime_adapters tc_task tc_cli tc_app)
set(TC_WINDOWS_TESTS common cli app platform config workspace runtime task real_runtimes)
