# The link itself, without the catalogue: the editor end is a raw socket.
target_link_libraries(${stem} PRIVATE kbag)
