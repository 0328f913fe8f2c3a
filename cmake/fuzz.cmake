# The libFuzzer targets of fuzz/ (make fuzz): built by clang with address and undefined-behaviour sanitizers,
# float-to-integer overflow included. Only the fuzz preset turns this on; the tests do not need clang.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "FLASHUP_FUZZ needs clang (the fuzz preset selects clang++-14)")
endif()

set(FUZZ_SANITIZERS -fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all
  -fno-omit-frame-pointer)
foreach(target firmware flashup_host simboard flashup_tools fuzz_targets)
  target_compile_options(${target} PRIVATE ${FUZZ_SANITIZERS})
endforeach()
# Coverage guides the fuzzer through the program, the tools and the ELF reader; the device models' own
# branches would only slow every device access down.
foreach(target firmware flashup_host flashup_tools fuzz_targets)
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
endforeach()
# Program state is copied whole between runs; keep redzones out of it.
target_compile_options(firmware PRIVATE -mllvm -asan-globals=0)

file(GLOB FUZZ_MAINS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cpp)
foreach(src ${FUZZ_MAINS})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_compile_options(${name} PRIVATE ${HOST_WARNINGS} ${FUZZ_SANITIZERS} -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE ${FUZZ_SANITIZERS} -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE fuzz_targets)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  list(APPEND FUZZ_TARGETS ${name})
endforeach()
add_custom_target(fuzzers DEPENDS ${FUZZ_TARGETS})
