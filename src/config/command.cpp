#include "config/command.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>

#include "base/text.h"
#include "config/config_files.h"
#include "config/value_syntax.h"

namespace pixtrand::config {
namespace {

// Longer values are cut in error messages: an environment variable or a file
// may hold anything, and a message should stay readable.
constexpr size_t kMaxShownValue = 128;

// The limit counts bytes. The dots go outside the quotes, so a cut value differs from one that
// itself ends in dots.
std::string showValue(std::string_view value) {
  if (value.size() <= kMaxShownValue) return base::Quote(value);
  return base::Quote(value.substr(0, kMaxShownValue)) + "...";
}

std::string describeSource(const ValueSource& source) {
  if (source.kind == ValueSource::Kind::kEnv) return "from environment variable " + source.name;
  return "from " + source.name + " key " + source.key;
}

// A sensitive flag shows no default at all, and an empty text or list default leaves the note out.
// List items are quoted one by one and joined with commas.
std::string helpText(const Flag& flag) {
  std::string text = flag.help;
  if (!flag.sensitive) {
    std::string shown;
    if (const auto* s = std::get_if<std::string>(&flag.default_value)) {
      if (!s->empty()) shown = base::Quote(*s);
    } else if (const auto* list = std::get_if<std::vector<std::string>>(&flag.default_value)) {
      for (const auto& item : *list) shown += (shown.empty() ? "" : ", ") + base::Quote(item);
    } else {
      shown = FormatValue(flag.default_value);
    }
    if (!shown.empty()) text += " (default: " + shown + ")";
  }
  std::string envs;
  std::string file_key;
  for (const auto& source : flag.sources) {
    if (source.kind == ValueSource::Kind::kEnv) {
      envs += (envs.empty() ? "$" : ", $") + source.name;
    } else if (source.key != flag.name) {
      file_key = source.key;
    }
  }
  if (!envs.empty()) text += " [" + envs + "]";
  if (!file_key.empty()) text += " (file key: " + file_key + ")";
  return text;
}

void checkFlags(const std::vector<Flag>& flags) {
  std::map<std::string, int, std::less<>> names;
  for (const auto& flag : flags) {
    if (flag.name.empty()) throw std::logic_error("option without a name");
    // The numeric value of a FlagType has to equal the index of its alternative in FlagValue;
    // reordering either one alone makes this check reject correct flags.
    if (static_cast<size_t>(flag.type) != flag.default_value.index()) {
      throw std::logic_error("default of option " + flag.name + " does not match its type");
    }
    // Names and aliases share one map, so an alias that repeats another option's name is caught as
    // well.
    if (names[flag.name]++ > 0) throw std::logic_error("option " + flag.name + " declared twice");
    for (const auto& alias : flag.aliases) {
      if (names[alias]++ > 0) throw std::logic_error("option name " + alias + " declared twice");
    }
  }
}

}  // namespace

// Entry i of each vector belongs to flags[i], so the vectors must grow together, as they do in
// Attach().
struct Command::Impl {
  std::vector<Flag> flags;
  std::vector<CLI::Option*> options;  // owned by the app, one per flag
  std::vector<FlagValue> values;
  std::vector<bool> set;
  // Holds primary names only: asking a getter for an alias throws like any unknown name.
  std::map<std::string, size_t, std::less<>> index;

  size_t find(std::string_view name) const {
    auto it = index.find(name);
    if (it == index.end()) throw std::logic_error("unknown option " + std::string(name));
    return it->second;
  }

  template <class T>
  const T& get(std::string_view name) const {
    const size_t i = find(name);
    const T* v = std::get_if<T>(&values[i]);
    if (v == nullptr) throw std::logic_error("option " + std::string(name) + " read as the wrong type");
    return *v;
  }

  base::Error invalid(const Flag& flag, std::string_view text, std::string_view where,
                      const base::Error& cause) const {
    std::string msg = "invalid value ";
    if (!flag.sensitive) msg += showValue(text) + " ";
    msg += "for flag --" + flag.name + " " + std::string(where);
    return base::Error::Wrap(msg, cause);
  }

  // Parses and validates one explicit scalar value; on success stores it.
  base::Status apply(size_t i, std::string_view text, std::string_view where) {
    const Flag& flag = flags[i];
    auto parsed = ParseValue(flag.type, text);
    if (!parsed) {
      base::Error cause = parsed.error();
      // Keep secrets and huge values out of the message (a duration's parse
      // error repeats the value).
      if (flag.sensitive || text.size() > kMaxShownValue) {
        cause = base::Error::New("not a valid " + std::string(TypeName(flag.type)));
      }
      return base::Fail(invalid(flag, text, where, cause));
    }
    if (flag.validate) {
      if (auto st = flag.validate(*parsed); !st) return base::Fail(invalid(flag, text, where, st.error()));
    }
    // Reached only after parsing and validation, so a rejected text leaves the earlier value and
    // set mark as they were.
    values[i] = std::move(*parsed);
    set[i] = true;
    return base::Ok();
  }

  // Adds the items of one list occurrence and validates all items so far.
  base::Status applyListItems(size_t i, std::vector<std::string>& items, std::string_view text,
                              std::string_view where) {
    const Flag& flag = flags[i];
    // Items collect in the caller's list rather than in values, so a failing occurrence leaves the
    // stored default untouched.
    for (auto& item : base::Split(text, ',')) items.push_back(std::move(item));
    if (flag.validate) {
      if (auto st = flag.validate(FlagValue(items)); !st)
        return base::Fail(invalid(flag, text, where, st.error()));
    }
    return base::Ok();
  }

  // Occurrences are handled in order, and each is checked even if a later one replaces it: for an
  // integer option n, --n=x --n=5 fails at x.
  base::Status resolveCommandLine(size_t i, const std::vector<std::string>& results) {
    const Flag& flag = flags[i];
    constexpr std::string_view kWhere = "on the command line";
    if (flag.type == FlagType::kStringList) {
      std::vector<std::string> items;  // the first occurrence replaces the default
      for (const auto& text : results) {
        if (auto st = applyListItems(i, items, text, kWhere); !st) return st;
      }
      values[i] = std::move(items);
      set[i] = true;
      return base::Ok();
    }
    for (const auto& text : results) {  // the last occurrence wins
      if (auto st = apply(i, text, kWhere); !st) return st;
    }
    return base::Ok();
  }

  // Applies the text of the source that ended the search. Empty text splits three ways: a string
  // option passes it to apply() as it is, a boolean is parsed as "false", and the remaining types
  // return early with set still false.
  base::Status resolveSourceText(size_t i, const std::string& text, const ValueSource& source) {
    const Flag& flag = flags[i];
    const std::string where = describeSource(source);
    if (text.empty()) {
      switch (flag.type) {
        case FlagType::kString:
        case FlagType::kBool: break;  // empty text, false; validated below
        default: return base::Ok();   // keeps the default, which is never validated
      }
    }
    if (flag.type == FlagType::kStringList) {
      std::vector<std::string> items;
      if (auto st = applyListItems(i, items, text, where); !st) return st;
      values[i] = std::move(items);
      set[i] = true;
      return base::Ok();
    }
    if (flag.type == FlagType::kBool && text.empty()) {
      return apply(i, "false", where);
    }
    return apply(i, text, where);
  }
};

std::shared_ptr<Command> Command::Attach(CLI::App* app, std::vector<Flag> flags) {
  checkFlags(flags);
  auto impl = std::make_unique<Impl>();
  for (size_t i = 0; i < flags.size(); ++i) {
    const Flag& flag = flags[i];
    std::string names = "--" + flag.name;
    for (const auto& alias : flag.aliases) names += ",--" + alias;
    CLI::Option* opt = nullptr;
    if (flag.type == FlagType::kBool) {
      // A flag does not consume the next argument, while --name=value still delivers a text.
      opt = app->add_flag(names);
      opt->description(helpText(flag));
    } else {
      opt = app->add_option(names, CLI::callback_t{}, helpText(flag), false);
      opt->type_name(std::string(TypeName(flag.type)));
    }
    // Every occurrence is kept; Resolve() decides what they mean.
    opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    // CLI11 leaves options of the empty group out of the help but still parses them.
    if (flag.hidden) opt->group("");
    impl->options.push_back(opt);
    impl->values.push_back(flag.default_value);
    impl->set.push_back(false);
    impl->index.emplace(flag.name, i);
  }
  // Moved only now, because the loop above reads the list through references.
  impl->flags = std::move(flags);
  return std::make_shared<Command>(std::move(impl));
}

// Stops at the first failure; options after the failing one keep what they held before this call.
base::Status Command::Resolve() {
  Impl& m = *impl_;
  std::optional<ConfigFiles> files;  // read at most once per resolution, and only if needed
  for (size_t i = 0; i < m.flags.size(); ++i) {
    const Flag& flag = m.flags[i];
    // Starting from the default lets a repeated call forget earlier results, for instance when a
    // variable has since been unset.
    m.values[i] = flag.default_value;
    m.set[i] = false;
    if (m.options[i]->count() > 0) {
      if (auto st = m.resolveCommandLine(i, m.options[i]->results()); !st) return st;
      continue;
    }
    for (const auto& source : flag.sources) {
      std::optional<std::string> text;
      if (source.kind == ValueSource::Kind::kEnv) {
        if (const char* env = std::getenv(source.name.c_str())) text = env;
      } else {
        if (!files) files = ConfigFiles::Load();
        text = files->Lookup(source.name, source.key);
      }
      if (!text) continue;
      if (auto st = m.resolveSourceText(i, *text, source); !st) return st;
      break;  // the first source that has the option ends the search
    }
  }
  return base::Ok();
}

std::string Command::String(std::string_view name) const { return impl_->get<std::string>(name); }
std::vector<std::string> Command::StringList(std::string_view name) const {
  return impl_->get<std::vector<std::string>>(name);
}
bool Command::Bool(std::string_view name) const { return impl_->get<bool>(name); }
base::Duration Command::Duration(std::string_view name) const { return impl_->get<base::Duration>(name); }
int64_t Command::Int64(std::string_view name) const { return impl_->get<int64_t>(name); }
uint32_t Command::Uint32(std::string_view name) const { return impl_->get<uint32_t>(name); }
uint64_t Command::Uint64(std::string_view name) const { return impl_->get<uint64_t>(name); }
double Command::Float64(std::string_view name) const { return impl_->get<double>(name); }
bool Command::IsSet(std::string_view name) const { return impl_->set[impl_->find(name)]; }

Command::Command(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Command::~Command() = default;

namespace {

// Looks in the current command first and then in its parents, so the nearest declaration wins.
const CLI::Option* findOption(const CLI::App* app, const std::string& name) {
  for (; app != nullptr; app = app->get_parent()) {
    if (const CLI::Option* opt = app->get_option_no_throw(name)) return opt;
  }
  return nullptr;
}

const CLI::App* findSubcommand(const CLI::App* app, const std::string& name) {
  // The filter that accepts everything is needed: without one, CLI11 returns only subcommands
  // already parsed, and nothing has been parsed yet.
  for (const CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->check_name(name)) return sub;
  }
  return nullptr;
}

}  // namespace

std::vector<std::string> PrepareArgs(const CLI::App& app, int argc, const char* const* argv) {
  std::vector<std::string> out;
  const CLI::App* current = &app;
  bool rest = false;  // after "--"
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (rest) {
      out.push_back(std::move(arg));
      continue;
    }
    if (arg == "--") {
      rest = true;
    } else if (arg.size() > 3 && arg.starts_with("--") && arg.back() == '=' &&
               arg.find('=') == arg.size() - 1) {
      // Only arguments with a name of at least one character and a single '=' at the end get here.
      // An unknown name is passed on as typed.
      const std::string name = arg.substr(0, arg.size() - 1);
      if (const CLI::Option* opt = findOption(current, name)) {
        // An expected maximum of 0 items marks a flag, which becomes --name=false. Another option
        // becomes two arguments: --server.addr= turns into --server.addr followed by an empty
        // text.
        if (opt->get_items_expected_max() == 0) {
          out.push_back(name + "=false");
        } else {
          out.push_back(name);
          out.emplace_back();
        }
        continue;
      }
    } else if (!arg.starts_with("-")) {
      if (const CLI::App* sub = findSubcommand(current, arg)) current = sub;
    }
    out.push_back(std::move(arg));
  }
  return out;
}

}  // namespace pixtrand::config
