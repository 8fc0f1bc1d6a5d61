/*
 * Keeps two independent strings by value, which is why the defaulted copy operations are enough to
 * separate copies.
 */
#include "busport/payload/LUMirror.h"

LUMirror::LUMirror() = default;

LUMirror::LUMirror(const std::string& first, const std::string& second) : first(first), second(second) {}

LUMirror::LUMirror(const LUMirror& other) = default;

LUMirror& LUMirror::operator=(const LUMirror& other) = default;

LUMirror::~LUMirror() = default;

// The reference is to the member itself, so a later setFirst or assignment shows through it.
const std::string& LUMirror::getFirst() const { return first; }

const std::string& LUMirror::getSecond() const { return second; }

void LUMirror::setFirst(const std::string& text) { first = text; }

void LUMirror::setSecond(const std::string& text) { second = text; }

bool LUMirror::operator==(const LUMirror& other) const { return first == other.first && second == other.second; }

bool LUMirror::operator!=(const LUMirror& other) const { return !(*this == other); }
