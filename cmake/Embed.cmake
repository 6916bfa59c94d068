# Turns data files into C++ sources at build time: each file becomes a
# `extern const unsigned char NAME[]` with `NAME_size`.
set(BRENK_EMBEDDED_SOURCES "")
set(BRENK_EMBED_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${BRENK_EMBED_DIR})

function(brenk_embed name path)
  set(out ${BRENK_EMBED_DIR}/embed_${name}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${path} -DOUT=${out} -DNAME=${name} -P ${CMAKE_SOURCE_DIR}/cmake/EmbedFile.cmake
    DEPENDS ${path} ${CMAKE_SOURCE_DIR}/cmake/EmbedFile.cmake
    VERBATIM)
  set(BRENK_EMBEDDED_SOURCES ${BRENK_EMBEDDED_SOURCES} ${out} PARENT_SCOPE)
endfunction()

file(GLOB BRENK_KB_FILES ${CMAKE_SOURCE_DIR}/kb/*.yaml)
foreach(f ${BRENK_KB_FILES})
  get_filename_component(stem ${f} NAME_WE)
  brenk_embed(kb_${stem} ${f})
endforeach()
