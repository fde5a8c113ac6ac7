# Fails when the driver library refers to any allocation, exception, lock or thread symbol.
execute_process(COMMAND ${NM} -u -C ${LIB} OUTPUT_VARIABLE undefined RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REPLACE "\n" ";" lines "${undefined}")
set(forbidden
  "^ *U (malloc|calloc|realloc|free|aligned_alloc|posix_memalign|memalign)$"
  "operator new" "operator delete"
  "__cxa_throw" "__cxa_allocate_exception" "__cxa_begin_catch" "__gxx_personality"
  "__cxa_guard_acquire"
  "pthread_" "std::mutex" "std::thread" "std::condition_variable" "sem_wait" "futex")
set(found "")
foreach(line IN LISTS lines)
  foreach(pattern IN LISTS forbidden)
    if(line MATCHES "${pattern}")
      list(APPEND found "${line}")
    endif()
  endforeach()
endforeach()
if(found)
  list(JOIN found "\n" text)
  message(FATAL_ERROR "the driver refers to forbidden symbols:\n${text}")
endif()
message(STATUS "driver object code: no allocation, exception, lock or thread symbols")
