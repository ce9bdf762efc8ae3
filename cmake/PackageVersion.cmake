# The package version carries the relay origin compiled into fernpaste, so that packages built
# for different relays never pass for one another: 0.1.0+relay.example.com for https, with
# ".PORT" when a port is given; 0.1.0+local (or +local.PORT off 8787) for loopback.
function(fp_origin_version_suffix origin out)
    string(REGEX REPLACE "^[a-z]+://" "" authority "${origin}")
    set(port "")
    if(authority MATCHES "^(.*[^:]):([0-9]+)$")
        set(authority "${CMAKE_MATCH_1}")
        set(port "${CMAKE_MATCH_2}")
    endif()
    if(origin MATCHES "^http://")
        set(suffix "local")
        if(port AND NOT port STREQUAL "8787")
            string(APPEND suffix ".${port}")
        endif()
    else()
        string(TOLOWER "${authority}" suffix)
        if(port)
            string(APPEND suffix ".${port}")
        endif()
    endif()
    # Debian versions allow letters, digits and . + ~ here: the brackets and colons of IPv6 go.
    string(REGEX REPLACE "[^a-z0-9.]+" "." suffix "${suffix}")
    string(REGEX REPLACE "\\.\\.+" "." suffix "${suffix}")
    string(REGEX REPLACE "^\\.|\\.$" "" suffix "${suffix}")
    set(${out} "${suffix}" PARENT_SCOPE)
endfunction()

# Run as a script (cmake -DORIGIN=... -P PackageVersion.cmake) it prints the suffix.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    fp_origin_version_suffix("${ORIGIN}" suffix)
    message("suffix: ${suffix}")
endif()
