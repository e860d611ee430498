# Run by ctest (see TEST_INCLUDE_FILES in CMakeLists.txt): makes one test of
# each GoogleTest suite of an executable, named <prefix>.<suite>, that runs
# the suite's cases in one process. Set before including: gtest_executable,
# gtest_prefix, gtest_dir (the working directory and where the list is kept).
set(list_file "${gtest_dir}/${gtest_prefix}_suites.txt")
if(NOT EXISTS "${gtest_executable}")
  add_test("${gtest_prefix}.NOT_BUILT" "${gtest_executable}")
  return()
endif()
if(NOT EXISTS "${list_file}" OR "${gtest_executable}" IS_NEWER_THAN "${list_file}")
  execute_process(COMMAND "${gtest_executable}" --gtest_list_tests WORKING_DIRECTORY "${gtest_dir}"
    OUTPUT_VARIABLE listed RESULT_VARIABLE result TIMEOUT 60)
  if(NOT result EQUAL 0)
    add_test("${gtest_prefix}.LIST_FAILED" "${gtest_executable}" --gtest_list_tests)
    return()
  endif()
  file(WRITE "${list_file}" "${listed}")
endif()
file(STRINGS "${list_file}" lines)
foreach(line IN LISTS lines)
  # Suite lines start in the first column ("Suite." or "Prefix/Suite.  # TypeParam = ...").
  if(line MATCHES "^([^ #][^ ]*)\\.")
    set(suite "${CMAKE_MATCH_1}")
    add_test("${gtest_prefix}.${suite}" "${gtest_executable}" "--gtest_filter=${suite}.*")
    set_tests_properties("${gtest_prefix}.${suite}" PROPERTIES WORKING_DIRECTORY "${gtest_dir}" TIMEOUT 900)
  endif()
endforeach()
