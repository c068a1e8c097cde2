// A place in the code as every report of semhost writes it: the name of the
// loaded file that holds it, without its folder, and the offset into that
// file in lowercase hexadecimal, "broken.so+0x1f1a"; an address that no file
// holds is bare, "0x10". The sandbox's "crashed ... at" and a crash's last
// words write the same place the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace semhost {

// Writes the place of address into out (room bytes, room > 0); false, with
// out empty, where no loaded file holds it. Allocates nothing and takes no
// lock: crash handlers call it.
bool writeCodePlace(const void* address, char* out, std::size_t room) noexcept;

// The place, or the bare address where no file holds it.
void writeAddress(const void* address, char* out, std::size_t room) noexcept;

// The other way: the file's name and the offset of a place written so; false
// for anything else (a bare address, an empty place).
bool readCodePlace(const std::string& place, std::string& file, uint64_t& offset);

namespace code_place {
// Platform: the name (without its folder, in UTF-8) and load address of the
// file holding address; false where none does.
bool fileHolding(const void* address, char* name, std::size_t room, uintptr_t& base) noexcept;
}  // namespace code_place

}  // namespace semhost
