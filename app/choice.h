// The command line's choices: each option that takes one word of a few has a
// table of the words and the values they stand for, in the order the help
// and the errors list them. One shape for every choice, one reader for it
// (app/options.cpp). Any thread; no I/O.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace app {

// One word of a choice and the value it stands for.
template <typename T> struct Choice {
    T value;
    std::string_view name; // static text: a literal or a name table of the outputs
};

// Every word of one choice.
template <typename T> using ChoiceTable = std::vector<Choice<T>>;

// The entry named `name`, or null.
template <typename T>
const Choice<T>* find_choice(const ChoiceTable<T>& table, std::string_view name) {
    for (const Choice<T>& choice : table) {
        if (choice.name == name) return &choice;
    }
    return nullptr;
}

// The word for `value`; empty for a value the table does not hold.
template <typename T> std::string_view choice_name(const ChoiceTable<T>& table, const T& value) {
    for (const Choice<T>& choice : table) {
        if (choice.value == value) return choice.name;
    }
    return {};
}

// "kestravon, nuked, mame, dosbox or ken": the words, as the errors list them.
template <typename T> std::string choice_words(const ChoiceTable<T>& table) {
    std::string list;
    for (size_t i = 0; i < table.size(); ++i) {
        list += (i == 0 ? "" : i + 1 == table.size() ? " or " : ", ");
        list += table[i].name;
    }
    return list;
}

// "kestravon|nuked|mame|dosbox|ken": the words, as the help shows the option's value.
template <typename T> std::string choice_placeholder(const ChoiceTable<T>& table) {
    std::string text;
    for (const Choice<T>& choice : table) {
        if (!text.empty()) text += '|';
        text += choice.name;
    }
    return text;
}

// A table whose words come from `names` (an outputs' table of names), each
// standing for value_of(name).
template <typename T, typename Names, typename ValueOf>
ChoiceTable<T> choices_named(const Names& names, ValueOf value_of) {
    ChoiceTable<T> table;
    for (const std::string_view name : names) table.push_back({value_of(name), name});
    return table;
}

// A table whose words come from `names` (an outputs' table of names in the
// order of the enum T), the i-th standing for the value T(i).
template <typename T, typename Names> ChoiceTable<T> choices_in_order(const Names& names) {
    ChoiceTable<T> table;
    for (size_t i = 0; i < names.size(); ++i) table.push_back({static_cast<T>(i), names[i]});
    return table;
}

// A table of `values` (an outputs' table of values), each named name_of(value).
template <typename T, typename Values, typename NameOf>
ChoiceTable<T> choices_of(const Values& values, NameOf name_of) {
    ChoiceTable<T> table;
    for (const T& value : values) table.push_back({value, name_of(value)});
    return table;
}

} // namespace app
