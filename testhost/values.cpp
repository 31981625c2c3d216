// values.cpp - values inside tTJSVariant storage, their conversions, and the test's Value.
#include <cmath>
#include <new>

#include "testhost/engine.h"

namespace testhost {

namespace {

// Valid only on storage where constructValue placed a Payload with placement new. std::launder is
// what lets this cast reach that object through the raw byte buffer.
Payload* payloadOf(tTJSVariant* value) { return std::launder(reinterpret_cast<Payload*>(value->opaque)); }
const Payload* payloadOf(const tTJSVariant* value) {
    return std::launder(reinterpret_cast<const Payload*>(value->opaque));
}

// Fills a constructed, empty payload from a Variant, taking what it needs.
void fillPayload(Payload& payload, const Variant& from) {
    // Expects a void payload, since earlier contents are overwritten without being released. A
    // string gets a fresh heap copy that the payload owns and emptyPayload deletes. A non-null
    // object gets one added reference, and a null object takes none. Void stores integer 0, so the
    // field is never left unset.
    payload.type = from.type;
    switch (from.type) {
        case ValueType::voidValue: payload.integer = 0; break;
        case ValueType::integer: payload.integer = from.integer; break;
        case ValueType::real: payload.real = from.real; break;
        case ValueType::string: payload.string = new std::u16string(from.string); break;
        case ValueType::object:
            payload.object = from.object;
            if (from.object != nullptr) addReference(from.object->core());
            break;
    }
}

// Drops what a payload holds and leaves it void.
void emptyPayload(Payload& payload) {
    // The old contents are copied out and the payload made void before the string is deleted or
    // the reference dropped. That way the payload never names contents that are being freed.
    const Payload old = payload;
    payload.type = ValueType::voidValue;
    payload.integer = 0;
    if (old.type == ValueType::string) delete old.string;
    if (old.type == ValueType::object && old.object != nullptr) dropReference(old.object->core());
}

// The trailing "?" covers values outside the enum, such as the marker destroyValue leaves in dead
// storage.
std::string typeName(ValueType type) {
    switch (type) {
        case ValueType::voidValue: return "void";
        case ValueType::integer: return "integer";
        case ValueType::real: return "real";
        case ValueType::string: return "string";
        case ValueType::object: return "object";
    }
    return "?";
}

// Always throws a script-kind ScriptError, for example "cannot convert object to integer", so
// callers never get a value back from a failed conversion.
[[noreturn]] void conversionError(const Variant& value, const char* to) {
    throw ScriptError(ScriptError::Kind::script, "cannot convert " + typeName(value.type) + " to " + to);
}

}  // namespace

// Registers the storage address in liveValues first, so constructing twice over the same storage
// without a destroy in between is reported as a misuse and leaves the existing contents untouched.
// The payload is made void before filling because fillPayload expects an empty payload.
void constructValue(Engine& engine, tTJSVariant* value, const Variant& from) {
    if (!engine.liveValues.insert(value).second) {
        engine.misuse("a value was constructed over a live value");
        return;
    }
    Payload* payload = new (value->opaque) Payload;
    payload->type = ValueType::voidValue;
    fillPayload(*payload, from);
}

// Releases the contents before removing the address from liveValues. After that, checkValue
// reports any further destroy or assign on this storage as a misuse.
void destroyValue(Engine& engine, tTJSVariant* value) {
    if (!checkValue(engine, value, "destroy")) return;
    emptyPayload(*payloadOf(value));
    engine.liveValues.erase(value);
    // Leave garbage behind: a later use of the storage shows as a misuse, not as a value.
    payloadOf(value)->type = static_cast<ValueType>(0xEE);
}

// As a worked case, assigning a value the object it already holds, when that object has one
// reference, takes the count from 1 to 2 and back to 1. It never passes through 0.
void assignValue(Engine& engine, tTJSVariant* value, const Variant& from) {
    if (!checkValue(engine, value, "assign")) return;
    Payload* payload = payloadOf(value);
    // Take the new contents before dropping the old: they may share an object.
    Payload replacement;
    replacement.type = ValueType::voidValue;
    fillPayload(replacement, from);
    emptyPayload(*payload);
    *payload = replacement;
}

// Reports the misuse and returns false instead of throwing, so each caller just skips its
// operation. A null pointer is reported separately from storage that was never constructed or is
// already destroyed.
bool checkValue(Engine& engine, const tTJSVariant* value, const char* operation) {
    if (value == nullptr) {
        engine.misuse(std::string(operation) + " on a null value");
        return false;
    }
    if (engine.liveValues.count(value) == 0) {
        engine.misuse(std::string(operation) + " on a value that is not constructed");
        return false;
    }
    return true;
}

// Does not check liveness, so callers pass only constructed storage. The string is copied, but the
// object pointer is copied without a reference. A caller that keeps it uses holdVariant.
Variant variantOf(const tTJSVariant* value) {
    const Payload* payload = payloadOf(value);
    Variant result;
    result.type = payload->type;
    switch (payload->type) {
        case ValueType::voidValue: break;
        case ValueType::integer: result.integer = payload->integer; break;
        case ValueType::real: result.real = payload->real; break;
        case ValueType::string: result.string = *payload->string; break;
        case ValueType::object: result.object = payload->object; break;
    }
    return result;
}

// Takes the reference that variantOf and objectVariant leave out. Each call needs a matching
// dropVariant.
void holdVariant(const Variant& value) {
    if (value.type == ValueType::object && value.object != nullptr) addReference(value.object->core());
}

void dropVariant(const Variant& value) {
    if (value.type == ValueType::object && value.object != nullptr) dropReference(value.object->core());
}

Variant integerVariant(tTVInteger integer) {
    Variant v;
    v.type = ValueType::integer;
    v.integer = integer;
    return v;
}

// Takes no reference. The reference is added only when the Variant is stored through
// constructValue or assignValue.
Variant objectVariant(Object* object) {
    Variant v;
    v.type = ValueType::object;
    v.object = object;
    return v;
}

// Void converts to 0. A real is truncated toward zero, so -2.7 becomes -2. A string must parse
// completely. Because std::stoll runs with base 0, "0x10" gives 16 and "010" gives 8, while "12a"
// fails.
tTVInteger integerOf(const Variant& value) {
    switch (value.type) {
        case ValueType::voidValue: return 0;
        case ValueType::integer: return value.integer;
        case ValueType::real: {
            const double truncated = std::trunc(value.real);
            // Within the 64-bit range (2^63 itself is not); NaN fails both tests.
            if (truncated >= -9223372036854775808.0 && truncated < 9223372036854775808.0) {
                return static_cast<tTVInteger>(truncated);
            }
            conversionError(value, "integer");
        }
        case ValueType::string: {
            const std::string text = narrow(value.string);
            std::size_t used = 0;
            try {
                // std::stoll throws on text with no number or on a number outside long long; both
                // exceptions are caught here and turned into the conversion error.
                const long long parsed = std::stoll(text, &used, 0);
                if (used == text.size()) return parsed;
            } catch (const std::exception&) {
            }
            conversionError(value, "integer");
        }
        case ValueType::object: conversionError(value, "integer");
    }
    // Reached only for a type value outside the enum.
    conversionError(value, "integer");
}

// std::stod skips leading white space, but whole-string consumption is still required, so "1.5 "
// with a trailing space fails.
double realOf(const Variant& value) {
    switch (value.type) {
        case ValueType::voidValue: return 0.0;
        case ValueType::integer: return static_cast<double>(value.integer);
        case ValueType::real: return value.real;
        case ValueType::string: {
            const std::string text = narrow(value.string);
            std::size_t used = 0;
            try {
                const double parsed = std::stod(text, &used);
                if (used == text.size()) return parsed;
            } catch (const std::exception&) {
            }
            conversionError(value, "real");
        }
        case ValueType::object: conversionError(value, "real");
    }
    conversionError(value, "real");
}

// Only void and object convert. Void gives nullptr, and no reference is added to the returned
// object.
Object* objectOf(const Variant& value) {
    if (value.type == ValueType::voidValue) return nullptr;
    if (value.type == ValueType::object) return value.object;
    conversionError(value, "object");
}

// --- Value -------------------------------------------------------------------------

namespace {

// Heap storage keeps the address stable, which matters because liveValues is keyed by it. A move
// of a Value therefore hands over the pointer and never relocates a live value.
std::unique_ptr<tTJSVariant> makeValue(const Variant& from) {
    auto storage = std::make_unique<tTJSVariant>();
    constructValue(Engine::current(), storage.get(), from);
    return storage;
}

}  // namespace

Value::Value() : storage(makeValue(Variant())) {}
Value::Value(int integer) : storage(makeValue(integerVariant(integer))) {}
Value::Value(tTVInteger integer) : storage(makeValue(integerVariant(integer))) {}
Value::Value(double real) {
    Variant v;
    v.type = ValueType::real;
    v.real = real;
    storage = makeValue(v);
}
Value::Value(const char16_t* text) : Value(std::u16string(text)) {}
Value::Value(const std::u16string& text) {
    Variant v;
    v.type = ValueType::string;
    v.string = text;
    storage = makeValue(v);
}
Value::Value(Object* object) : storage(makeValue(objectVariant(object))) {}
Value::Value(std::nullptr_t) : Value(static_cast<Object*>(nullptr)) {}
// Builds separate storage from the other value's contents. Through fillPayload it gets its own
// string copy and its own object reference.
Value::Value(const Value& other) : storage(makeValue(variantOf(other.get()))) {}
// The moved-from Value keeps a null storage, which its destructor recognises and skips.
Value::Value(Value&& other) noexcept : storage(std::move(other.storage)) {}
// Copy-and-swap: the parameter is already a copy or a moved value. The old storage is destroyed
// when the parameter goes out of scope.
Value& Value::operator=(Value other) noexcept {
    std::swap(storage, other.storage);
    return *this;
}
Value::~Value() {
    if (storage) destroyValue(Engine::current(), storage.get());
}

// These accessors build a whole Variant, string included, on every call. They return the raw field
// without converting; integerOf and realOf do the conversions.
ValueType Value::type() const { return variantOf(get()).type; }
tTVInteger Value::integer() const { return variantOf(get()).integer; }
double Value::real() const { return variantOf(get()).real; }
std::u16string Value::string() const { return variantOf(get()).string; }
Object* Value::object() const { return variantOf(get()).object; }

}  // namespace testhost
