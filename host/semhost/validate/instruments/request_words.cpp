/*
 * Compares a request with a table of the words that must be 0 for its code and notes a fault for
 * each one that is not. Values left on the x87 stack are counted first, and if there are any, one
 * fault about them replaces the word checks. A request whose code is not in the table passes
 * without a note.
 */
#include "host/semhost/validate/instruments/request_words.h"

#include <string>

#include "host/semhost/validate/instruments/faults.h"
#include "host/semhost/validate/instruments/watch.h"
#include "host/text/escaping.h"

namespace semhost::validate {

void checkZeroWords(const Request& request) {
    struct Rule {
        int32_t code;
        const char* name;
        bool index, value, pointer;  // which of them must be 0
    };
    // A false leaves that word unchecked: sendMidi has only its floatValue checked, and
    // getPinHostValue may carry any index.
    static const Rule rules[] = {
        {requestGetClock, "getClock", true, true, true},
        {requestSendMidi, "sendMidi", false, false, false},
        {requestGetPinHostValue, "getPinHostValue", false, true, true},
        {requestIdleNotice, "idleNotice", true, true, true},
        {requestGetPinCount, "getPinCount", true, true, true},
        {requestProcessRoutineChanged, "processRoutineChanged", true, true, true},
    };
    // The module's own values left on the x87 stack overflow it in the
    // host's code, which then reads its floatValue as a NaN: the stack is
    // the fault, not the word.
    const int values = watch::x87Values();
    for (const Rule& rule : rules) {
        if (rule.code != request.code) continue;
        if (values > 0) {
            char text[64];
            noteFault(std::string(rule.name) + " (request " + std::to_string(rule.code) + ") came with " +
                      watch::x87ValuesText(values, text, sizeof text) + ", which every call finds empty");
            return;
        }
        const std::string where = std::string(rule.name) + " (request " + std::to_string(rule.code) + ") came with ";
        // The checks are independent, so a getClock with index 3 and value 5 notes two faults.
        if (rule.index && request.index != 0)
            noteFault(where + std::to_string(request.index) + " as its index, which is 0 in every such request");
        if (rule.value && request.value != 0)
            noteFault(where + std::to_string(request.value) + " as its value, which is 0 in every such request");
        if (rule.pointer && request.pointer != 0)
            noteFault(where + hexWord(uint32_t(request.pointer)) + " as its pointer, which is 0 in every such request");
        // A NaN differs from 0 and is noted, while -0.0 compares equal and passes.
        if (request.floatValue != 0.0f)
            noteFault(where + "a floatValue of " + std::to_string(request.floatValue) + ", which is always 0.0");
    }
}

}  // namespace semhost::validate
