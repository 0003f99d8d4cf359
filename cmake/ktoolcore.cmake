# The build tool's conversion code; it stands on every other subsystem.
tessmill_subsystem(ktoolcore DIRS ktoolcore LIBS kcore kbag kschema kscript kcollide)
