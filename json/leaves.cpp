#include "json/entity.h"

#include "json/numbertext.h"
#include "json/tree.h"

#include <cstring>

namespace minijson {

using detail::Kind;

CString::CString()
    : CEntity(Kind::String)
{ }

CString::CString(std::string value)
    : CEntity(Kind::String)
    , m_value(std::move(value))
{ }

CString::CString(const char *text, size_t size)
    : CEntity(Kind::String)
    , m_value(text, size)
{ }

CString::~CString() = default;

std::string CString::ToString(bool pretty, const std::string &unit, int depth) const
{
    std::string out;
    detail::writeEntity(out, *this, pretty, unit, depth);
    return out;
}

CString *CString::Clone() const
{
    return new CString(m_value);
}

void CString::SetValue(const char *value)
{
    if (value == nullptr)
        m_value.clear();
    else
        m_value = value;
}

void CString::SetValue(const std::string &value)
{
    m_value = value;
}

CNumber::CNumber()
    : CEntity(Kind::Number)
{ }

CNumber::CNumber(const char *text, size_t size)
    : CEntity(Kind::Number)
{
    assign(text, size);
}

CNumber::~CNumber()
{
    assign(nullptr, 0);
}

std::string_view CNumber::text() const
{
    if (m_size != kExternal)
        return std::string_view(m_storage, m_size);
    const char *data;
    std::uint32_t size;
    std::memcpy(&data, m_storage, sizeof data);
    std::memcpy(&size, m_storage + sizeof data, sizeof size);
    return std::string_view(data, size);
}

void CNumber::assign(const char *text, size_t size)
{
    char *external = nullptr;
    if (size > size_t(kInlineSize)) {
        external = new char[size];
        std::memcpy(external, text, size);
    }
    if (m_size == kExternal)
        delete[] this->text().data();
    if (external == nullptr) {
        if (size > 0)
            std::memcpy(m_storage, text, size);
        m_size = std::uint8_t(size);
        return;
    }
    const auto externalSize = std::uint32_t(size);
    std::memcpy(m_storage, &external, sizeof external);
    std::memcpy(m_storage + sizeof external, &externalSize, sizeof externalSize);
    m_size = kExternal;
}

std::string CNumber::ToString(bool, const std::string &, int) const
{
    return std::string(text());
}

CNumber *CNumber::Clone() const
{
    const std::string_view value = text();
    return new CNumber(value.data(), value.size());
}

void CNumber::SetInt(int value)
{
    const std::string formatted = detail::formatInt(value);
    assign(formatted.data(), formatted.size());
}

void CNumber::SetFloat(float value)
{
    const std::string formatted = detail::formatDouble(value);
    assign(formatted.data(), formatted.size());
}

void CNumber::SetDouble(double value)
{
    const std::string formatted = detail::formatDouble(value);
    assign(formatted.data(), formatted.size());
}

CBoolean::CBoolean()
    : CEntity(Kind::Boolean)
{ }

CBoolean::CBoolean(bool value)
    : CEntity(Kind::Boolean)
    , m_value(value)
{ }

CBoolean::~CBoolean() = default;

std::string CBoolean::ToString(bool, const std::string &, int) const
{
    return m_value ? "true" : "false";
}

CBoolean *CBoolean::Clone() const
{
    return new CBoolean(m_value);
}

void CBoolean::SetValue(bool value)
{
    m_value = value;
}

CNull::CNull()
    : CEntity(Kind::Null)
{ }

CNull::~CNull() = default;

std::string CNull::ToString(bool, const std::string &, int) const
{
    return "null";
}

CNull *CNull::Clone() const
{
    return new CNull;
}

} // namespace minijson
