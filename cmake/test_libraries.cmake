# The libraries of the tests. When one is missing, every test target is left
# out (BUILD_TESTING is turned off for the rest of the build) and one message
# names them and what is missing; with KUV_REQUIRE_TESTS it is an error.
find_package(GTest QUIET)
find_package(GIF QUIET)
find_package(ZLIB QUIET)

set(kuv_missing "")
if(NOT GTest_FOUND)
  list(APPEND kuv_missing "GoogleTest (libgtest-dev)")
endif()
if(NOT GIF_FOUND)
  list(APPEND kuv_missing "giflib (libgif-dev)")
endif()
if(NOT ZLIB_FOUND)
  list(APPEND kuv_missing "zlib (zlib1g-dev)")
endif()

if(kuv_missing)
  list(JOIN kuv_missing ", " kuv_missing_text)
  set(kuv_left_out "the tests (kuv_tests, kuv_server_tests, the fuzz replays), kuv_screenshot and kuv_hit_runner")
  if(KUV_REQUIRE_TESTS)
    message(FATAL_ERROR "Not found, and the tests need them: ${kuv_missing_text}.")
  endif()
  message(STATUS "Leaving out ${kuv_left_out}: not found: ${kuv_missing_text}. "
                 "kuv.cgi and kuv-check need none of them; bash tests/run_all.sh installs them.")
  set(BUILD_TESTING OFF)
endif()
unset(kuv_missing)
