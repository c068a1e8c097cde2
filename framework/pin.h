// A module's pins as the host holds them, and the table that owns them.
#pragma once

#include <cstdint>

#include "framework/module_abi.h"

class ModuleBase;

// Ties the host's pin index to the value the pin reads and is the handle
// through which the module sends on it. Set up once by init, at open.
class Pin {
public:
    Pin() noexcept = default;
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;
    virtual ~Pin() = default;

    // A null variable gives the pin storage of its own, by data type; a
    // pinDataHostValue pin then asks the host for its initial word.
    void init(ModuleBase& owner, int32_t pinIndex, uint32_t type, void* moduleVariable) noexcept;

    // Stores the status and tells the owner. pinStatusOneOff is held only
    // while the owner is being told.
    void changeStatus(int32_t newStatus) noexcept;

    // The message leaves on this pin at clock. Answers the host's word.
    int32_t sendMidi(uint32_t clock, uint32_t message) noexcept;

    bool isSetUp() const noexcept { return module_ != nullptr; }
    void* variable() const noexcept { return variable_; }
    ModuleBase* module() const noexcept { return module_; }
    int32_t index() const noexcept { return index_; }
    int32_t status() const noexcept { return status_; }
    uint32_t dataType() const noexcept { return dataType_; }
    uint32_t storage() const noexcept { return storage_.word; }

    // For a module's onPinStatusChange that wants to overrule a status.
    void setStatus(int32_t newStatus) noexcept { status_ = newStatus; }

private:
    void* variable_ = nullptr;
    ModuleBase* module_ = nullptr;  // null until init: the pin was never set up
    int32_t index_ = 0;
    int32_t status_ = 0;
    uint32_t dataType_ = 0;
    union Storage {
        uint32_t word;
        int16_t enumValue;
        uint8_t byteValue;
    } storage_ = {0};
};

// All pins of one module, in one block, as many as the host counts. Pin i is
// the host's pin i. Empty (no block) until the first build.
class PinTable {
public:
    PinTable() noexcept = default;
    PinTable(const PinTable&) = delete;
    PinTable& operator=(const PinTable&) = delete;
    ~PinTable() { release(); }

    // Replaces the table by count empty pins. A negative count, or a block that
    // cannot be had, leaves an empty table.
    void rebuild(int32_t count) noexcept;

    // Destroys the pins, last to first, and frees the block.
    void release() noexcept;

    bool exists() const noexcept { return pins_ != nullptr; }
    int32_t count() const noexcept { return count_; }
    Pin& operator[](int32_t index) noexcept { return pins_[index]; }

    // Null outside the table or for a pin never set up.
    Pin* find(int32_t index) noexcept {
        if (static_cast<uint32_t>(index) >= static_cast<uint32_t>(count_)) return nullptr;
        Pin* pin = &pins_[index];
        return pin->isSetUp() ? pin : nullptr;
    }

private:
    Pin* pins_ = nullptr;
    int32_t count_ = 0;
};
