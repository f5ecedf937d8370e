// Prompts and resources of a connected MCP server: listing them, rendering one prompt into text
// and reading one resource into text.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "mcp/client.h"
#include "mcp/tools.h"

namespace kestovan::mcp {

namespace prompts_detail {

namespace jd = base::jsondecode;
using base::Json;

// The records of a list member: null or absent gives none, a null item a record with every
// field empty, anything else that is not a list or a record fails.
template <typename T, typename Decode>
base::Error decodeList(const Json& obj, std::string_view member, std::string_view path,
                       std::string_view type, std::vector<T>& out, Decode decode) {
  // The path names the member in error texts and the type names the record; neither affects what
  // is decoded.
  const Json* list = jd::Field(obj, member);
  if (list == nullptr || list->is_null()) return {};
  // A "[]" goes before the record type because the error is about the list itself: for "struct"
  // the message names "[]struct".
  if (!list->is_array()) return jd::TypeError(*list, path, fmt::format("[]{}", type));
  for (const Json& item : *list) {
    T record{};
    if (!item.is_null()) {
      if (!item.is_object()) return jd::TypeError(item, path, type);
      // The first bad record ends the decoding. Records read before it stay in out, so a caller
      // has to drop the list on error, as requestList does by returning the error instead.
      if (base::Error err = decode(item, record)) return err;
    }
    // A null item is appended too, so out has as many records as the list has items and keeps
    // their order.
    out.push_back(std::move(record));
  }
  return {};
}

// A prompt as the server sends it. listPrompts turns it into a Prompt by adding the prefixed name,
// the server and the link to the client.
struct listedPrompt {
  std::string name;
  std::string description;
  std::vector<PromptArg> arguments;
};

base::Error decodePromptArg(const Json& v, PromptArg& a) {
  if (auto err = jd::DecodeString(jd::Field(v, "name"), a.name, ".prompts.arguments.name"))
    return err;
  if (auto err = jd::DecodeString(jd::Field(v, "description"), a.description,
                                  ".prompts.arguments.description")) {
    return err;
  }
  // An absent member is handed to the decoder as it comes from Field, so an argument that sends
  // just a name is accepted and is not required.
  return jd::DecodeBool(jd::Field(v, "required"), a.required, ".prompts.arguments.required");
}

base::Error decodeListedPrompt(const Json& v, listedPrompt& p) {
  if (auto err = jd::DecodeString(jd::Field(v, "name"), p.name, ".prompts.name")) return err;
  if (auto err =
          jd::DecodeString(jd::Field(v, "description"), p.description, ".prompts.description")) {
    return err;
  }
  // The arguments follow the same list rules one level down: a prompt without the member has none,
  // and a null entry becomes an argument with empty fields.
  return decodeList(v, "arguments", ".prompts.arguments", "mcp.PromptArg", p.arguments,
                    decodePromptArg);
}

// One message with its nested content object flattened: type and text come from "content", role
// from the message itself.
struct promptMessage {
  std::string role;
  std::string type;
  std::string text;
};

base::Error decodePromptMessage(const Json& v, promptMessage& m) {
  if (auto err = jd::DecodeString(jd::Field(v, "role"), m.role, ".messages.role")) return err;
  const Json* content = jd::Field(v, "content");
  // A message without content is no failure. Its type stays empty, and getPrompt then passes over
  // it.
  if (content == nullptr || content->is_null()) return {};
  // Content has to be a single object. A plain string or a list here fails the whole request, not
  // just this message.
  if (!content->is_object()) return jd::TypeError(*content, ".messages.content", "struct");
  if (auto err = jd::DecodeString(jd::Field(*content, "type"), m.type, ".messages.content.type")) {
    return err;
  }
  // The text is decoded whatever the type is, so an image message without a "text" member simply
  // ends up with an empty text.
  return jd::DecodeString(jd::Field(*content, "text"), m.text, ".messages.content.text");
}

// Fills the fields that come over the wire; Server is left for listResources, which knows the name
// of the client.
base::Error decodeResource(const Json& v, Resource& r) {
  if (auto err = jd::DecodeString(jd::Field(v, "uri"), r.URI, ".resources.uri")) return err;
  if (auto err = jd::DecodeString(jd::Field(v, "name"), r.Name, ".resources.name")) return err;
  if (auto err =
          jd::DecodeString(jd::Field(v, "description"), r.Description, ".resources.description")) {
    return err;
  }
  return jd::DecodeString(jd::Field(v, "mimeType"), r.MimeType, ".resources.mimeType");
}

// One item of a read resource. It may carry both text and blob; readResource decides between them,
// and needs uri and mimeType just for the line that stands in for a blob.
struct resourceContent {
  std::string uri;
  std::string mimeType;
  std::string text;
  std::string blob;
};

base::Error decodeResourceContent(const Json& v, resourceContent& c) {
  if (auto err = jd::DecodeString(jd::Field(v, "uri"), c.uri, ".contents.uri")) return err;
  if (auto err = jd::DecodeString(jd::Field(v, "mimeType"), c.mimeType, ".contents.mimeType")) {
    return err;
  }
  if (auto err = jd::DecodeString(jd::Field(v, "text"), c.text, ".contents.text")) return err;
  return jd::DecodeString(jd::Field(v, "blob"), c.blob, ".contents.blob");
}

// Sends one request through the client and decodes the list member of its result; a result
// that does not decode fails with "plugin %q: decode <method>: %w".
template <typename T, typename Decode>
base::Result<std::vector<T>> requestList(Client& c, const base::Context& ctx,
                                         std::string_view method, Json params,
                                         std::string_view member, Decode decode) {
  auto raw = c.call(ctx, method, std::move(params));
  // An error of the call itself goes on without the "decode" prefix, so callers can still find an
  // rpcError in it.
  if (!raw) return base::Fail(raw.error());
  std::vector<T> out;
  base::Error err;
  auto parsed = base::ParseJson(*raw);
  if (!parsed) {
    err = parsed.error();
  } else if (parsed->is_object()) {
    // The member gives the path in errors: "prompts" becomes ".prompts", and a number there is
    // reported as not fitting ".prompts of type []struct".
    err = decodeList(*parsed, member, fmt::format(".{}", member), "struct", out, decode);
  } else if (!parsed->is_null()) {
    // Anything but a record or null fails as it would for a record.
    err = jd::TypeError(*parsed, "Go value", "struct");
  }
  // A null result matches none of the branches above, leaves err empty and therefore returns an
  // empty list.
  if (err) {
    return base::Fail(base::Errorf("plugin {}: decode {}: {}", base::Quote(c.name), method, err));
  }
  return out;
}

}  // namespace prompts_detail

using prompts_detail::requestList;

base::Result<std::vector<Prompt>> Client::listPrompts(const base::Context& ctx) {
  auto listed =
      requestList<prompts_detail::listedPrompt>(*this, ctx, "prompts/list", base::Json::object(),
                                                "prompts", prompts_detail::decodeListedPrompt);
  if (!listed) return base::Fail(listed.error());
  std::vector<Prompt> out;
  out.reserve(listed->size());
  for (auto& p : *listed) {
    Prompt prompt;
    // The server name goes into the public name: "summarize" of the server "docs" becomes
    // "mcp__docs__summarize".
    prompt.Name = toolName(name, p.name);  // named as the server's tools are
    prompt.Server = name;
    // The move has to come after toolName has read p.name. The unchanged name is kept because
    // Prompt::Get must send the name the server itself uses.
    prompt.Raw = std::move(p.name);
    prompt.Description = std::move(p.description);
    prompt.Args = std::move(p.arguments);
    // A weak link, so a list of prompts held somewhere does not keep the client alive. It works
    // only while a shared_ptr owns the client; without one the link is empty and Prompt::Get
    // reports a lost connection.
    prompt.client = weak_from_this();
    out.push_back(std::move(prompt));
  }
  return out;
}

base::Result<std::string> Client::getPrompt(const base::Context& ctx, std::string_view raw_name,
                                            const std::map<std::string, std::string>& args) {
  base::Json params = base::Json::object();
  params["name"] = std::string(raw_name);
  // With an empty map the member is left out altogether instead of being sent as an empty object.
  if (!args.empty()) {
    base::Json arguments = base::Json::object();
    for (const auto& [key, value] : args) arguments[key] = value;
    params["arguments"] = std::move(arguments);
  }
  auto messages =
      requestList<prompts_detail::promptMessage>(*this, ctx, "prompts/get", std::move(params),
                                                 "messages", prompts_detail::decodePromptMessage);
  if (!messages) return base::Fail(messages.error());
  std::string text;
  for (const auto& m : *messages) {
    if (m.type != "text" || m.text.empty()) continue;
    // The separator depends on the text gathered so far, not on the position, so skipped messages
    // leave no gap: "a", an image, an empty text and "b" give "a\n\nb".
    if (!text.empty()) text += "\n\n";
    text += m.text;
  }
  return text;
}

base::Result<std::string> Prompt::Get(const base::Context& ctx,
                                      const std::map<std::string, std::string>& args) const {
  // The locked pointer is held until the request returns, so the client cannot be destroyed in the
  // middle of it even if its other owners let go.
  std::shared_ptr<Client> c = client.lock();
  if (!c) {
    return base::Fail(
        base::NewError(fmt::format("MCP server {} is no longer connected", base::Quote(Server))));
  }
  return c->getPrompt(ctx, Raw, args);
}

base::Result<std::vector<Resource>> Client::listResources(const base::Context& ctx) {
  auto listed = requestList<Resource>(*this, ctx, "resources/list", base::Json::object(),
                                      "resources", prompts_detail::decodeResource);
  if (!listed) return base::Fail(listed.error());
  // The name is set on records made from null items as well, which are otherwise empty.
  for (Resource& r : *listed) r.Server = name;
  return listed;
}

base::Result<std::string> Client::readResource(const base::Context& ctx, std::string_view uri) {
  base::Json params = base::Json::object();
  params["uri"] = std::string(uri);
  auto contents = requestList<prompts_detail::resourceContent>(
      *this, ctx, "resources/read", std::move(params), "contents",
      prompts_detail::decodeResourceContent);
  if (!contents) return base::Fail(contents.error());
  std::string text;
  for (const auto& item : *contents) {
    // The blank line is added before the item is looked at. After "hello", an item with neither
    // text nor blob leaves "hello\n\n", while the same item in first place leaves nothing.
    if (!text.empty()) text += "\n\n";
    // Text is preferred, so a blob sent along with a text is dropped without a note.
    if (!item.text.empty()) {
      text += item.text;
    } else if (!item.blob.empty()) {
      // The size counts the base64 characters as received, not the bytes they would decode to: a
      // blob of 1024 characters is reported as 1024.
      text += fmt::format("[binary resource {}, {} \u2014 {} base64 bytes omitted]", item.uri,
                          item.mimeType, item.blob.size());
    }
  }
  return text;
}

}  // namespace kestovan::mcp
