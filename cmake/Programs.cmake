# The application's executable. Its resource folder is ${CMAKE_BINARY_DIR}/resources.
add_executable(quillmoor-app app/bin/quillmoor_app.cpp app/bin/entry.cpp)
if(TARGET app)
  target_link_libraries(quillmoor-app PRIVATE app)
endif()
target_link_libraries(quillmoor-app PRIVATE platform_gtk)
add_dependencies(quillmoor-app resources)

# The engine program's stand-in, installed into the resource folder as
# bin/quillmoor, where the run start looks for the engine first.
add_executable(quillmoor-engine standins/engine/main.cpp)
target_link_libraries(quillmoor-engine PRIVATE engine)
set_target_properties(quillmoor-engine PROPERTIES
  OUTPUT_NAME quillmoor
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/resources/bin)
add_dependencies(quillmoor-engine resources)
