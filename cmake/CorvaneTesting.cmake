# corvane_add_test(<name> SOURCES ... [LIBRARIES ...] [TIMEOUT seconds])
# One QtTest executable registered with ctest under <name>.
#
# Every test program finishes well within CORVANE_TEST_TIMEOUT seconds even on a busy machine:
# its waits are for conditions, with the deadlines of tests/support/testdeadline.h. A program
# that needs more says so with TIMEOUT. On a machine slow enough to need CORVANE_TEST_TIME_SCALE,
# raise this bound by the same factor when configuring.
set(CORVANE_TEST_TIMEOUT 120 CACHE STRING "Seconds ctest allows each test program by default")

function(corvane_add_test name)
    cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBRARIES" ${ARGN})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT ${CORVANE_TEST_TIMEOUT})
    endif()
    # Every test program waits at its end for the threads still ending (threadendsatexit.cpp).
    add_executable(${name} ${T_SOURCES} "${PROJECT_SOURCE_DIR}/tests/support/threadendsatexit.cpp")
    target_link_libraries(${name} PRIVATE Qt5::Test Qt5::Core ${T_LIBRARIES})
    target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}")
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
        ENVIRONMENT "CORVANE_BUILD_DIR=${CMAKE_BINARY_DIR};CORVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
