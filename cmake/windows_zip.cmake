# Makes the Windows download from a build's programs:
#   cmake -DPROGRAM=... -DSIM=... -DTEXTS=packaging/windows -DSTAGE=dir -DSYMBOLS=dir -DZIP=file
#         -DOBJCOPY=... [-DLICENCES=dir] [-DLIVETIMING=dir] -P cmake/windows_zip.cmake
# The programs go in stripped of their symbols, which stay beside the build (SYMBOLS, one
# .debug file each, linked by name) for reading crash reports; the bridge is called
# pitwire.exe there. The texts get Windows line ends (CR LF), whatever the checkout has.
foreach(v PROGRAM SIM TEXTS STAGE SYMBOLS ZIP OBJCOPY)
    if(NOT ${v})
        message(FATAL_ERROR "windows_zip.cmake: ${v} is not set")
    endif()
endforeach()
file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE} ${SYMBOLS})
get_filename_component(_zip_dir ${ZIP} DIRECTORY)
file(MAKE_DIRECTORY ${_zip_dir})

function(stripped from name)
    set(_debug ${SYMBOLS}/${name}.debug)
    execute_process(COMMAND ${OBJCOPY} --only-keep-debug ${from} ${_debug} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "objcopy --only-keep-debug ${from}: ${rc}")
    endif()
    # The link names the symbol file; objcopy reads it from the folder it runs in.
    execute_process(COMMAND ${OBJCOPY} --strip-debug --strip-unneeded --add-gnu-debuglink=${name}.debug ${from} ${STAGE}/${name}
                    WORKING_DIRECTORY ${SYMBOLS} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "objcopy --strip-debug ${from}: ${rc}")
    endif()
endfunction()
stripped(${PROGRAM} pitwire.exe)
stripped(${SIM} pitwire-sim.exe)

foreach(text README.txt pitwire.ini)
    file(READ ${TEXTS}/${text} _content)
    string(REPLACE "\r\n" "\n" _content "${_content}")
    string(REPLACE "\n" "\r\n" _content "${_content}")
    file(WRITE ${STAGE}/${text} "${_content}")
endforeach()

# The licences of the libraries linked in, as they came with their sources.
if(LICENCES)
    file(GLOB _licence_files ${LICENCES}/*)
    file(COPY ${_licence_files} DESTINATION ${STAGE}/licences)
endif()

# The spectator page, a folder for any static web host.
if(LIVETIMING)
    file(COPY ${LIVETIMING}/ DESTINATION ${STAGE}/livetiming)
endif()

get_filename_component(_stage_parent ${STAGE} DIRECTORY)
get_filename_component(_stage_name ${STAGE} NAME)
file(REMOVE ${ZIP})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${ZIP} --format=zip ${_stage_name}
                WORKING_DIRECTORY ${_stage_parent} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "zip ${ZIP}: ${rc}")
endif()
