/*
 * Wraps one string that is set at construction and changes only by assignment; getText lends a
 * reference to it, not a copy.
 */
#include "busport/payload/UnencodedString.h"

UnencodedString::UnencodedString() = default;

UnencodedString::UnencodedString(const std::string& text) : text(text) {}

UnencodedString::UnencodedString(const UnencodedString& other) = default;

UnencodedString& UnencodedString::operator=(const UnencodedString& other) = default;

UnencodedString::~UnencodedString() = default;

const std::string& UnencodedString::getText() const { return text; }
