# The application's executable. Its resource folder is ${CMAKE_BINARY_DIR}/resources.
add_executable(quillmoor-app app/bin/quillmoor_app.cpp app/bin/entry.cpp)
if(TARGET app)
  target_link_libraries(quillmoor-app PRIVATE app)
endif()
target_link_libraries(quillmoor-app PRIVATE platform_gtk)
add_dependencies(quillmoor-app resources)
