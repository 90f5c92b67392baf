# Writes OUTPUT, a C++ source that defines velmo::<NAME> as the bytes of INPUT: the program carries its
# artwork, so that the bare executable draws its menu-bar item as the bundle does.
file(READ ${INPUT} bytes HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
file(WRITE ${OUTPUT}
     "#include <cstdint>\n#include <span>\n\nnamespace velmo {\nnamespace {\nconstexpr std::uint8_t BYTES[] = {${bytes}};\n}\n"
     "extern const std::span<const std::uint8_t> ${NAME};\nconst std::span<const std::uint8_t> ${NAME}(BYTES);\n}\n")
