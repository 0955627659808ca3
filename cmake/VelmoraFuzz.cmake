# velmora_add_fuzzer(NAME SOURCES src... LIBS lib... [SEEDS dir...])
# Declares one libFuzzer executable. Its corpus is fuzz/corpus/NAME; SEEDS
# names further read-only seed folders. The folders are listed, one a line,
# in NAME.seeds beside the executable, where scripts/fuzz.sh reads them.
# `cmake --build DIR --target fuzzers` builds every fuzzer and only what they
# need.
if(NOT TARGET fuzzers)
  add_custom_target(fuzzers)
endif()

function(velmora_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;SEEDS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${name})
  list(PREPEND ARG_SEEDS "${PROJECT_SOURCE_DIR}/fuzz/corpus/${name}")
  list(JOIN ARG_SEEDS "\n" seeds)
  file(GENERATE OUTPUT "$<TARGET_FILE_DIR:${name}>/${name}.seeds" CONTENT "${seeds}\n")
endfunction()
