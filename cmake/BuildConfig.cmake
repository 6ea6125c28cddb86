# Writes the build-time settings into one generated header, included only where they are used.
set(TAVRIN_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/src/core/build_config.h.in ${TAVRIN_GENERATED_DIR}/tavrin/build_config.h @ONLY)
