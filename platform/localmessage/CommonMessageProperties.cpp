/*
 * A value type for message properties: default construction sets both numbers to zero, while
 * copying, moving and destruction work member by member, and the moves promise not to throw.
 */
#include "busport/interfaces/CommonMessageProperties.h"

CommonMessageProperties::CommonMessageProperties() : intProperty(0), priority(0) {}

CommonMessageProperties::CommonMessageProperties(const CommonMessageProperties& other) = default;

CommonMessageProperties& CommonMessageProperties::operator=(const CommonMessageProperties& other) = default;

CommonMessageProperties::CommonMessageProperties(CommonMessageProperties&& other) noexcept = default;

CommonMessageProperties& CommonMessageProperties::operator=(CommonMessageProperties&& other) noexcept = default;

CommonMessageProperties::~CommonMessageProperties() = default;
