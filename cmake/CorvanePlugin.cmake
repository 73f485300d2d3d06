# corvane_add_plugin(<name> SOURCES ... [LIBRARIES ...])
# A Qt plug-in that the host loads at run time: built into <build>/plugins so tests can point
# CORVANE_PLUGINPATH there, installed into the built-in plug-in directory.
#
# A plug-in that links a library of the project (libKestrumCore.so.2) finds it by its run path:
# in the build the absolute build folder (also through the links a test's plug-in folder
# holds), once installed the library folder relative to the plug-in's own, so an install below
# any prefix works without the loader's cache.
file(RELATIVE_PATH CORVANE_PLUGIN_TO_LIBDIR
    "/prefix/${CORVANE_PLUGIN_INSTALL_DIR}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
function(corvane_add_plugin name)
    cmake_parse_arguments(P "" "" "SOURCES;LIBRARIES" ${ARGN})
    add_library(${name} MODULE ${P_SOURCES})
    target_link_libraries(${name} PRIVATE corvane_pluginapi corvane_datasets Qt5::Core ${P_LIBRARIES})
    target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}")
    set_target_properties(${name} PROPERTIES
        LIBRARY_OUTPUT_DIRECTORY "${CORVANE_PLUGIN_OUTPUT_DIR}"
        INSTALL_RPATH "$ORIGIN/${CORVANE_PLUGIN_TO_LIBDIR}"
        CXX_VISIBILITY_PRESET hidden)
    install(TARGETS ${name} LIBRARY DESTINATION "${CORVANE_PLUGIN_INSTALL_DIR}")
endfunction()
