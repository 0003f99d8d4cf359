# Collision and soft body. The bodies read the default solver settings tuple and the deformable
# builder reads the render batch, both records of the generated schema (the schema target is made
# later in the configure; the name is resolved when the build files are generated).
tessmill_subsystem(kcollide DIRS kcollide kcollide/orientation kcollide/sourcemesh LIBS kcore)
target_link_libraries(kcollide PUBLIC kschema kbag)
