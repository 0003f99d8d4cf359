# Collision and soft body.
tessmill_subsystem(kcollide DIRS kcollide LIBS kcore)
