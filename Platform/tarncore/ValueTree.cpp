/*
 * Builds, compares and prints trees of loosely typed values. A node is a boost::any holding a
 * scalar, a string, an Object or an Array, and containers hold their children through shared
 * pointers. An empty any stands for "void", and it also serves as a blank that the adding
 * functions turn into a container. Comparison and printing walk the tree recursively and choose by
 * the exact stored type.
 */
#include "tarncore/ValueTree.h"

#include <boost/make_shared.hpp>
#include <cmath>
#include <sstream>
#include <stdexcept>

namespace tarncore::serialization
{
ValuePtr GetVariantInObject(const Object& object, const char* key)
{
    auto it = object.find(key);
    // A null pointer means that the key is absent; a key that holds void gives a pointer to an
    // empty any instead.
    if (it == object.end())
        return ValuePtr();
    return it->second;
}

void AddToObject(boost::any& value, const char* key, const boost::any& item)
{
    if (value.empty())
        value = Object();
    // The cast throws bad_any_cast when the value already holds something other than an Object, so
    // a scalar is never silently replaced.
    Object& object = boost::any_cast<Object&>(value);
    // An existing key gets a new node, so pointers taken earlier still see the old value. Copying
    // an item that is a container copies its child pointers, so the children are shared.
    object[key] = boost::make_shared<boost::any>(item);
}

void AppendToArray(boost::any& value, const boost::any& item)
{
    if (value.empty())
        value = Array();
    boost::any_cast<Array&>(value).push_back(boost::make_shared<boost::any>(item));
}

boost::any BuildCall(const std::string& name, const Array& args)
{
    boost::any call = Object();
    // The name must go in as std::string: ValuesEqual and Describe know no other string type.
    AddToObject(call, "method", name);
    AddToObject(call, "params", args);
    return call;
}

ValuePtr MakeValue(const boost::any& value) { return boost::make_shared<boost::any>(value); }

bool ValuesEqual(const boost::any& a, const boost::any& b)
{
    if (a.empty() || b.empty())
        return a.empty() && b.empty();
    // No numeric conversion takes place: 1 as int64_t, 1 as uint64_t and 1.0 as double are three
    // different values.
    if (a.type() != b.type())
        return false;
    if (auto* x = boost::any_cast<double>(&a))
        return *x == boost::any_cast<double>(b) || (std::isnan(*x) && std::isnan(boost::any_cast<double>(b)));
    if (auto* x = boost::any_cast<bool>(&a))
        return *x == boost::any_cast<bool>(b);
    if (auto* x = boost::any_cast<int64_t>(&a))
        return *x == boost::any_cast<int64_t>(b);
    if (auto* x = boost::any_cast<uint64_t>(&a))
        return *x == boost::any_cast<uint64_t>(b);
    if (auto* x = boost::any_cast<std::string>(&a))
        return *x == boost::any_cast<std::string>(b);
    if (auto* x = boost::any_cast<Object>(&a))
    {
        const Object& y = boost::any_cast<const Object&>(b);
        if (x->size() != y.size())
            return false;
        // Both objects are walked in step, which relies on equal key sets coming out in the same
        // order. The size test above keeps j within range.
        for (auto i = x->begin(), j = y.begin(); i != x->end(); ++i, ++j)
        {
            // A null child makes the objects unequal, even when the other side is null as well.
            if (i->first != j->first || !i->second || !j->second || !ValuesEqual(*i->second, *j->second))
                return false;
        }
        return true;
    }
    if (auto* x = boost::any_cast<Array>(&a))
    {
        const Array& y = boost::any_cast<const Array&>(b);
        if (x->size() != y.size())
            return false;
        for (size_t i = 0; i < x->size(); ++i)
            if (!(*x)[i] || !y[i] || !ValuesEqual(*(*x)[i], *y[i]))
                return false;
        return true;
    }
    // A type not handled above is unequal even to itself, so a newly supported type needs a branch
    // here and in Describe.
    return false;
}

namespace
{
void Quote(std::ostringstream& out, const std::string& s)
{
    out << '"';
    for (char c : s)
    {
        if (c == '"' || c == '\\')
            out << '\\' << c;
        else if (static_cast<unsigned char>(c) < 0x20)
        {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(c));
            out << buf;
        }
        else
            out << c;
    }
    out << '"';
}

void Describe(std::ostringstream& out, const boost::any& v)
{
    if (v.empty())
        out << "void";
    else if (auto* d = boost::any_cast<double>(&v))
    {
        std::ostringstream num;
        // 17 significant digits are enough to tell any two doubles apart, at the price of output
        // such as 0.10000000000000001 for 0.1.
        num.precision(17);
        num << *d;
        // A whole number gets ".0" so that it does not look like an integer: 3 prints as 3.0. The
        // "n" in the search leaves nan and inf alone, and the "e" leaves 1e+20 alone.
        std::string s = num.str();
        if (s.find_first_of(".eEn") == std::string::npos)
            s += ".0";
        out << s;
    }
    else if (auto* b = boost::any_cast<bool>(&v))
        out << (*b ? "true" : "false");
    else if (auto* i = boost::any_cast<int64_t>(&v))
        out << *i;
    else if (auto* u = boost::any_cast<uint64_t>(&v))
        out << *u << 'u';
    else if (auto* s = boost::any_cast<std::string>(&v))
        Quote(out, *s);
    else if (auto* o = boost::any_cast<Object>(&v))
    {
        out << '{';
        bool first = true;
        for (auto& [k, item] : *o)
        {
            if (!first)
                out << ", ";
            first = false;
            Quote(out, k);
            out << ": ";
            // A null child prints like an empty value, so the output does not tell the two apart.
            if (item)
                Describe(out, *item);
            else
                out << "void";
        }
        out << '}';
    }
    else if (auto* a = boost::any_cast<Array>(&v))
    {
        out << '[';
        for (size_t n = 0; n < a->size(); ++n)
        {
            if (n)
                out << ", ";
            if ((*a)[n])
                Describe(out, *(*a)[n]);
            else
                out << "void";
        }
        out << ']';
    }
    else
        out << "<" << v.type().name() << ">";
}
} // namespace

std::string DescribeValue(const boost::any& value)
{
    std::ostringstream out;
    Describe(out, value);
    return out.str();
}
} // namespace tarncore::serialization
