# The Debian package into DIR, alone there: cmake -DCPACK=... -DCONFIG=... -DDIR=... -P this
file(REMOVE_RECURSE ${DIR})
execute_process(COMMAND ${CPACK} --config ${CONFIG} -B ${DIR} COMMAND_ERROR_IS_FATAL ANY)
