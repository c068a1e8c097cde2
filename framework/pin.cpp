#include "framework/pin.h"

#include <cstddef>
#include <cstdlib>
#include <new>

#include "framework/module_base.h"

void Pin::init(ModuleBase& owner, int32_t pinIndex, uint32_t type, void* moduleVariable) noexcept {
    module_ = &owner;
    index_ = pinIndex;
    dataType_ = type;
    variable_ = moduleVariable;
    status_ = 0;
    if (moduleVariable) {
        storage_.word = 0;
        return;
    }
    switch (type) {
    case pinDataEnumValue: storage_.enumValue = 0; break;
    case pinDataByteValue: storage_.byteValue = 0; break;
    case pinDataHostValue:
        storage_.word = static_cast<uint32_t>(owner.callHost(requestGetPinHostValue, pinIndex));
        break;
    case pinDataIntValue: storage_.word = 0; break;
    default: return;  // no value of its own: the variable stays null
    }
    variable_ = &storage_;
}

void Pin::changeStatus(int32_t newStatus) noexcept {
    status_ = newStatus;
    module_->onPinStatusChange(*this);
    if (newStatus == pinStatusOneOff) status_ = 0;
}

void PinTable::rebuild(int32_t count) noexcept {
    release();
    const std::size_t wanted = count > 0 ? static_cast<std::size_t>(count) : 0;
    if (wanted > SIZE_MAX / sizeof(Pin)) return;
    void* block = std::malloc(wanted ? wanted * sizeof(Pin) : 1);
    if (!block) return;
    pins_ = static_cast<Pin*>(block);
    for (std::size_t i = 0; i < wanted; ++i) new (&pins_[i]) Pin();
    count_ = static_cast<int32_t>(wanted);
}

void PinTable::release() noexcept {
    if (!pins_) return;
    for (int32_t i = count_; i-- > 0;) pins_[i].~Pin();
    std::free(pins_);
    pins_ = nullptr;
    count_ = 0;
}
