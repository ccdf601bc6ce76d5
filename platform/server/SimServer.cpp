// The simulated server: a channel store with private histories and lazily produced sources.

#include "platform/server/SimServer.h"

#include <cmath>

namespace lyr::server {
namespace {

// File sources that were not loaded are loaded now; one that cannot be read yields zeros.
std::vector<ChannelConfig> LoadedOrEmpty(std::vector<ChannelConfig> inputs) {
    // Sources that already have samples are left alone, so inputs that came through Create are not
    // read a second time.
    for (auto& c : inputs) {
        if (c.source.kind == SourceSpec::Kind::File && !c.source.samples) {
            std::string ignored;
            if (!SimServer::LoadFileSource(c.source, &ignored))
                c.source.samples = std::make_shared<const FileSamples>();
        }
    }
    return inputs;
}

}  // namespace

// Nothing is validated or reported here; Create is the way in that checks the channels and options
// and returns an error text.
SimServer::SimServer(std::vector<ChannelConfig> inputs, Options options)
    : m_store(ChannelStore::Make(LoadedOrEmpty(std::move(inputs)), std::move(options))) {}

SimServer::~SimServer() { m_store->Close(); }

std::unique_ptr<SimServer> SimServer::Create(std::vector<ChannelConfig> inputs, Options options, std::string* error) {
    if (inputs.size() > static_cast<size_t>(kMaxInputs)) {
        if (error)
            *error = "too many input channels: " + std::to_string(inputs.size()) + " (at most " +
                     std::to_string(kMaxInputs) + ")";
        return nullptr;
    }
    // The finite test is needed because NaN would pass both comparisons.
    if (!std::isfinite(options.bufferSeconds) || options.bufferSeconds < 1.0 || options.bufferSeconds > 3600.0) {
        if (error) *error = "buffer length " + std::to_string(options.bufferSeconds) + " s is not in [1, 3600] s";
        return nullptr;
    }
    // The order matters: pushed sources are refused first, file sources are loaded next, and only
    // then does ValidateChannel run, since it refuses a file source without samples. The first
    // failure ends the creation.
    for (auto& c : inputs) {
        if (c.source.kind == SourceSpec::Kind::Pushed) {
            if (error) *error = "channel source usbdaq(" + c.source.device + ") needs the lyrserver data server";
            return nullptr;
        }
        if (c.source.kind == SourceSpec::Kind::File && !c.source.samples && !LoadFileSource(c.source, error))
            return nullptr;
        if (!ValidateChannel(c, error)) return nullptr;
    }
    return std::make_unique<SimServer>(std::move(inputs), std::move(options));
}

std::unique_ptr<DataServer> SimServer::OpenControl() { return m_store->OpenConnection(); }

double SimServer::Now() const { return m_store->Now(); }
void SimServer::AdvanceTo(double t) { m_store->AdvanceTo(t); }

// A zero, negative, infinite or NaN step is ignored, so this call cannot ask for an earlier time.
// AdvanceTo passes its argument to the store unchecked.
void SimServer::Advance(double dt) {
    if (std::isfinite(dt) && dt > 0.0) AdvanceTo(Now() + dt);
}

SimServer::ClockMode SimServer::Mode() const { return m_store->Mode(); }
int32_t SimServer::BufferLength() const { return m_store->BufferLength(); }
float SimServer::ClockRate() const { return m_store->ClockRate(); }

// The configuration is taken by value, so loading a file fills this copy and not the caller's.
// Each refusal here gives -1 and its reason is dropped; a caller who needs the text can run
// LoadFileSource and ValidateChannel beforehand.
int32_t SimServer::AddInputChannel(ChannelConfig config) {
    std::string error;
    if (config.source.kind == SourceSpec::Kind::Pushed) return -1;
    if (config.source.kind == SourceSpec::Kind::File && !config.source.samples &&
        !LoadFileSource(config.source, &error))
        return -1;
    if (!ValidateChannel(config, &error)) return -1;
    return m_store->AddInputChannel(config);
}

bool SimServer::RemoveChannelById(int32_t id) { return m_store->RemoveChannelById(id); }
void SimServer::SetServerState(int32_t state) { m_store->FireState(state); }
void SimServer::SetConnectable(bool connectable) { m_store->SetConnectable(connectable); }

}  // namespace lyr::server
