// The host's item providers: one per attachment given on the command line.
// Every completion handler runs on the provider's own worker thread, one load
// after the other in the order they were started; a provider's worker ends
// when the provider goes (after the loads already started have delivered).
// A load whose worker cannot be started (a limit of threads) throws
// ShareInbox::MachineFault and never calls its handler.
#pragma once

#include "../ItemProvider.hpp"

#include <OrvaneShareKit/Platform/Url.hpp>

#include <memory>
#include <string>

namespace orvane::host {

// A local file, named by its absolute file URL. Offers the file's content
// type (through MimeTypeSystem: by its name, and by its first bytes when the
// name leaves the type uncertain) and public.file-url; both load as the
// file URL. Audio and video files also offer a file
// representation of their content type (and of every type it conforms to):
// the file itself, delivered where it lies, which the handler must treat as
// valid only until it returns. The suggested name is the file's last path
// component. Only a regular file's first bytes are read, without blocking.
std::shared_ptr<const ItemProvider> fileItemProvider(const Url& file);

// A file location that has no local file (a remote or virtual location GIO
// cannot map to a path): offers public.file-url only, loading as a file URL
// whose last path component is `displayName` and that leads nowhere, with a
// type system that knows no type. The reader takes it as unsupported under
// that name; nothing is ever read through it. `displayName` holds no "/".
std::shared_ptr<const ItemProvider> unreadableLocationItemProvider(const std::string& displayName);

// The local file `target` that a location without a local path stands for
// (a trashed file, a file of many mounts), shared as that location: offers
// `contentType` (the file's own content type, as for fileItemProvider, when
// empty) with the file representation of media, and public.file-url loading
// as a file URL whose last path component is `displayName` and that leads
// nowhere, so that the file is named by the location, never read through
// that URL: its type system names no type by a file-name extension, so the
// reader takes a file that is not media as unsupported under `displayName`.
// `displayName` holds no "/".
std::shared_ptr<const ItemProvider> targetFileItemProvider(const Url& target, const std::string& contentType,
                                                           const std::string& displayName);

// A link. Offers public.url (public.file-url for a file URL) and loads as the
// URL. No suggested name.
std::shared_ptr<const ItemProvider> urlItemProvider(const Url& url);

// A text. Offers public.plain-text and loads as the string, ill-formed UTF-8
// replaced by U+FFFD. No suggested name.
std::shared_ptr<const ItemProvider> textItemProvider(std::string text);

}  // namespace orvane::host
