# corvane_add_plugin(<name> SOURCES ... [LIBRARIES ...])
# A Qt plug-in that the host loads at run time: built into <build>/plugins so tests can point
# CORVANE_PLUGINPATH there, installed into the built-in plug-in directory.
function(corvane_add_plugin name)
    cmake_parse_arguments(P "" "" "SOURCES;LIBRARIES" ${ARGN})
    add_library(${name} MODULE ${P_SOURCES})
    target_link_libraries(${name} PRIVATE corvane_datasets Qt5::Core ${P_LIBRARIES})
    target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}")
    set_target_properties(${name} PROPERTIES
        LIBRARY_OUTPUT_DIRECTORY "${CORVANE_PLUGIN_OUTPUT_DIR}"
        CXX_VISIBILITY_PRESET hidden)
    install(TARGETS ${name} LIBRARY DESTINATION "${CORVANE_PLUGIN_INSTALL_DIR}")
endfunction()
