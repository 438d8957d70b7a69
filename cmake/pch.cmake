# Precompiled headers: one for the sources, one for the tests. Every target
# reuses the same precompiled file (they share compile options), so the JSON
# header (about 100,000 lines) and GoogleTest are parsed once per build
# instead of once per translation unit.
set(TC_PCH_HEADERS
  <algorithm> <chrono> <cstdint> <expected> <filesystem> <functional> <map>
  <memory> <mutex> <optional> <string> <string_view> <thread> <vector>
  <nlohmann/json.hpp>)

if(TC_PCH)
  add_library(tc_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(tc_pch PRIVATE nlohmann_json::nlohmann_json)
  target_precompile_headers(tc_pch PRIVATE ${TC_PCH_HEADERS})
endif()

function(tc_use_pch target)
  if(TC_PCH)
    target_precompile_headers(${target} REUSE_FROM tc_pch)
  endif()
endfunction()

# For test programs: the source headers plus GoogleTest and <regex>.
function(tc_add_test_pch)
  if(TC_PCH)
    add_library(tc_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
    target_link_libraries(tc_test_pch PRIVATE nlohmann_json::nlohmann_json GTest::gtest)
    target_precompile_headers(tc_test_pch PRIVATE ${TC_PCH_HEADERS} <regex> <gtest/gtest.h>)
  endif()
endfunction()

function(tc_use_test_pch target)
  if(TC_PCH)
    target_precompile_headers(${target} REUSE_FROM tc_test_pch)
  endif()
endfunction()
