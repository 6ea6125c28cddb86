# The Windows program file: a GUI-subsystem program (no console window) carrying the application
# icon and manifest. The icon file is drawn on the build machine by tools/tray-icon, which cannot
# run here when cross-compiling: give its path as TAVRIN_WINDOWS_ICON.
set(TAVRIN_WINDOWS_ICON "" CACHE FILEPATH "tavrin_bridge.ico, made by the tavrin-tray-icon tool")
enable_language(RC)

function(tavrin_windows_program target)
  if(NOT TAVRIN_WINDOWS_ICON OR NOT EXISTS "${TAVRIN_WINDOWS_ICON}")
    message(FATAL_ERROR "TAVRIN_WINDOWS_ICON must name the icon file made by tavrin-tray-icon")
  endif()
  # windres finds the icon and the manifest by the folders given with -I.
  get_filename_component(icon_folder "${TAVRIN_WINDOWS_ICON}" DIRECTORY)
  get_filename_component(icon_name "${TAVRIN_WINDOWS_ICON}" NAME)
  if(NOT icon_name STREQUAL "tavrin_bridge.ico")
    message(FATAL_ERROR "TAVRIN_WINDOWS_ICON must be named tavrin_bridge.ico")
  endif()
  set(resources ${CMAKE_SOURCE_DIR}/src/tray/windows/tavrin_bridge.rc)
  set_source_files_properties(${resources} PROPERTIES
    OBJECT_DEPENDS "${TAVRIN_WINDOWS_ICON};${CMAKE_SOURCE_DIR}/src/tray/windows/tavrin_bridge.manifest")
  target_sources(${target} PRIVATE ${resources})
  target_include_directories(${target} PRIVATE ${icon_folder} ${CMAKE_SOURCE_DIR}/src/tray/windows)
  set_target_properties(${target} PROPERTIES WIN32_EXECUTABLE TRUE)
endfunction()
