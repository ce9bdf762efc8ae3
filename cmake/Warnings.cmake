# One warning set for every target of ours. Warnings are errors only where FERNPASTE_WERROR
# says so (scripts/test does): a user's compiler may warn where ours does not.
function(fp_warnings target)
    target_compile_options(${target} PRIVATE
        -Wall -Wextra -Wpedantic
        -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
        -Woverloaded-virtual -Wconversion -Wsign-conversion
        -Wnull-dereference -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
    if(FERNPASTE_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()
