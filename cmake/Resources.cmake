# What the program carries besides its code.

# The resource folder beside the executables in the build tree: a copy of
# resources/ refreshed at every build.
add_custom_target(resources ALL
  COMMAND ${CMAKE_COMMAND} -DFROM=${CMAKE_SOURCE_DIR}/resources -DTO=${CMAKE_BINARY_DIR}/resources
          -P ${CMAKE_SOURCE_DIR}/cmake/CopyTree.cmake
  COMMENT "Copying resources/ into the build tree")

# The page's files, brotli-compressed into a table compiled into the
# platform library, with the injected bridge script beside them.
add_executable(embed_page platform/tools/embed_page.cpp)
target_link_libraries(embed_page PRIVATE PkgConfig::BROTLIENC)

# caption_style.json holds the caption style's numbers, read by the page's
# sample caption and by the engine's caption writer alike.
set(PAGE_FILES
    ${CMAKE_SOURCE_DIR}/ui/index.html
    ${CMAKE_SOURCE_DIR}/ui/js/shell.js
    ${CMAKE_SOURCE_DIR}/ui/js/state.js
    ${CMAKE_SOURCE_DIR}/ui/js/navigation.js
    ${CMAKE_SOURCE_DIR}/ui/js/players.js
    ${CMAKE_SOURCE_DIR}/ui/js/caption_fit.js
    ${CMAKE_SOURCE_DIR}/ui/js/setup.js
    ${CMAKE_SOURCE_DIR}/ui/js/onboarding.js
    ${CMAKE_SOURCE_DIR}/ui/js/look.js
    ${CMAKE_SOURCE_DIR}/ui/js/clips.js
    ${CMAKE_SOURCE_DIR}/ui/js/made.js
    ${CMAKE_SOURCE_DIR}/ui/js/frame_draw.js
    ${CMAKE_SOURCE_DIR}/ui/js/frame.js
    ${CMAKE_SOURCE_DIR}/ui/js/account.js
    ${CMAKE_SOURCE_DIR}/ui/js/messages.js
    ${CMAKE_SOURCE_DIR}/ui/js/boot.js
    ${CMAKE_SOURCE_DIR}/ui/start.js
    ${CMAKE_SOURCE_DIR}/ui/style.css
    ${CMAKE_SOURCE_DIR}/ui/caption_style.json)
set(PAGE_BRIDGE ${CMAKE_SOURCE_DIR}/platform/linux/gtk/bridge.js)
set(PAGE_TABLE ${CMAKE_BINARY_DIR}/generated/page_assets_table.cpp)
add_custom_command(
  OUTPUT ${PAGE_TABLE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND embed_page ${PAGE_TABLE} ${PAGE_BRIDGE} --root ${CMAKE_SOURCE_DIR}/ui ${PAGE_FILES}
  DEPENDS embed_page ${PAGE_FILES} ${PAGE_BRIDGE}
  COMMENT "Embedding the page's files")
target_sources(platform PRIVATE ${PAGE_TABLE})

# The face model of the vision sidecar on Linux: OpenCV's frontal-face
# cascade from the distribution's opencv-data, shipped as
# models/vision/haarcascade_frontalface_default.xml, with the cascade the
# sidecar confirms its finds with and the side-view cascade it finds turned
# faces with beside it (engine/vision.hpp names all three).
set(QUILLMOOR_FACE_MODEL "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml"
    CACHE FILEPATH "the face model copied into the resources")
set(FACE_MODEL_FILES ${QUILLMOOR_FACE_MODEL})
get_filename_component(FACE_MODEL_FOLDER ${QUILLMOOR_FACE_MODEL} DIRECTORY)
list(APPEND FACE_MODEL_FILES ${FACE_MODEL_FOLDER}/haarcascade_frontalface_alt.xml
     ${FACE_MODEL_FOLDER}/haarcascade_profileface.xml)
set(FACE_MODEL_TARGETS "")
foreach(model ${FACE_MODEL_FILES})
  if(NOT EXISTS "${model}")
    message(FATAL_ERROR "face model not found: ${model} (install opencv-data)")
  endif()
  get_filename_component(name ${model} NAME)
  set(target ${CMAKE_BINARY_DIR}/resources/models/vision/${name})
  add_custom_command(
    OUTPUT ${target}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/resources/models/vision
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${model} ${target}
    DEPENDS ${model}
    COMMENT "Copying the face model ${name} into the resources")
  list(APPEND FACE_MODEL_TARGETS ${target})
endforeach()
add_custom_target(face_model ALL DEPENDS ${FACE_MODEL_TARGETS})
add_dependencies(face_model resources)
