# fp_check_relay_origin(ORIGIN): stops the configuration unless ORIGIN is "https://HOST[:PORT]",
# or plain http on loopback (127.0.0.1, [::1], localhost), with no path and no trailing slash.
# The origin is compiled in; this keeps images from ever going out in the clear.
function(fp_check_relay_origin origin)
    set(label "[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?")
    set(port "(:[0-9][0-9]?[0-9]?[0-9]?[0-9]?)?")
    set(https "https://((${label}\\.)*${label}|\\[[0-9A-Fa-f:.]+\\])${port}")
    set(loopback "http://(127\\.0\\.0\\.1|\\[::1\\]|localhost)${port}")
    if(NOT origin MATCHES "^(${https}|${loopback})$")
        message(FATAL_ERROR
            "FERNPASTE_RELAY_ORIGIN \"${origin}\" must be https://HOST[:PORT], or plain http on "
            "loopback (127.0.0.1, [::1], localhost), with no path and no trailing slash")
    endif()
endfunction()

# Run as a script (cmake -DORIGIN=... -P RelayOrigin.cmake) it checks one value.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    fp_check_relay_origin("${ORIGIN}")
endif()
