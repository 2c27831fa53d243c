#pragma once

class QObject;
class QWebFrame;

namespace kelm {

class RequestInterceptor;

// What the game host needs of the game channel, which lives a layer above:
// finding the frame that holds the game's movie, binding and unbinding it,
// and the channel's legacy command endpoint on the view's network manager.
class GameFrameBinder
{
public:
    virtual ~GameFrameBinder() = default;

    // The channel as an object, so the host notices when it is gone.
    virtual QObject* binderObject() = 0;
    virtual QWebFrame* locateGameFrame(QWebFrame* root) const = 0;
    virtual void bindFrame(QWebFrame* frame) = 0;
    virtual void unbindFrame() = 0;
    // Bound to a live frame, or driving an ActiveX control.
    virtual bool isBound() const = 0;
    // May be null.
    virtual RequestInterceptor* legacyProtocol() const = 0;
};

} // namespace kelm
