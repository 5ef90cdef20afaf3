// The whole public interface of the kit.
#pragma once

#include <OrvaneShareKit/AtomicFile.hpp>
#include <OrvaneShareKit/Config.hpp>
#include <OrvaneShareKit/Export.hpp>
#include <OrvaneShareKit/InboxListing.hpp>
#include <OrvaneShareKit/Platform/Clock.hpp>
#include <OrvaneShareKit/FileManager.hpp>
#include <OrvaneShareKit/Platform/Text.hpp>
#include <OrvaneShareKit/Platform/Url.hpp>
#include <OrvaneShareKit/Platform/Uuid.hpp>
#include <OrvaneShareKit/SafeFolder.hpp>
#include <OrvaneShareKit/ShareInbox.hpp>
