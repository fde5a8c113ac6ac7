# vorncan_gtest_runs(TARGET [NAME name] [SHARDS n] [FILTER pattern] [PROPERTIES prop value...])
#
# Registers the test cases of a GoogleTest program with ctest.
#  - Unsanitized builds: one ctest test per case (gtest_discover_tests), so that a
#    developer picks them by name with -R and each case runs in a process of its own.
#  - Sanitizer builds: SHARDS ctest tests (default 1), each a process that runs its
#    share of the cases (GoogleTest's own sharding), named NAME_<i>_of_<n> (NAME
#    defaults to the target's name). A sanitized process takes about 0.1 s to start and
#    end, which over the 700 cases of the main test program came to more CPU time than
#    the cases themselves; a case that fails is named in the shard's output.
# FILTER is a --gtest_filter pattern, PROPERTIES are set on every test made.
function(vorncan_gtest_runs target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "NAME;SHARDS;FILTER" "PROPERTIES")
  if(NOT VORNCAN_SANITIZE)
    set(filter)
    if(arg_FILTER)
      set(filter TEST_FILTER "${arg_FILTER}")
    endif()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 ${filter}
      PROPERTIES ${arg_PROPERTIES})
    return()
  endif()
  if(NOT arg_NAME)
    set(arg_NAME ${target})
  endif()
  if(NOT arg_SHARDS)
    set(arg_SHARDS 1)
  endif()
  set(filter)
  if(arg_FILTER)
    set(filter "--gtest_filter=${arg_FILTER}")
  endif()
  foreach(shard RANGE 1 ${arg_SHARDS})
    math(EXPR index "${shard} - 1")
    set(name ${arg_NAME}_${shard}_of_${arg_SHARDS})
    add_test(NAME ${name} COMMAND ${target} ${filter})
    if(arg_PROPERTIES)
      set_tests_properties(${name} PROPERTIES ${arg_PROPERTIES})
    endif()
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
      GTEST_TOTAL_SHARDS=${arg_SHARDS} GTEST_SHARD_INDEX=${index})
    # The shards are the longest tests of these builds: started first.
    set_property(TEST ${name} PROPERTY COST 100)
  endforeach()
endfunction()
