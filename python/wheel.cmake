# cmake -DPYTHON=... -DSOURCE=... -DOUTDIR=... -DBUILD_DIR=... -P wheel.cmake
# Builds the wheel with python3-build; its report is shown only on failure.
execute_process(
    COMMAND ${PYTHON} -m build --wheel --no-isolation --outdir ${OUTDIR}
            --config-setting=build-dir=${BUILD_DIR} --config-setting=cmake=${CMAKE_COMMAND}
            ${SOURCE}
    OUTPUT_VARIABLE report ERROR_VARIABLE report RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "the Python wheel was not built:\n${report}")
endif()
