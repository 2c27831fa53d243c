#pragma once

#include "platform/win32/win32.h"

#include <QString>
#include <QWidget>

namespace kelm {

class TarnaxSite;
class TarnaxEventSink;

// What the control's site, frame and event sink may reach of their host.
class TarnaxSiteOwner
{
public:
    virtual ~TarnaxSiteOwner() = default;
    virtual HWND hostWindow() = 0;
    virtual RECT clientRect() = 0;
    virtual void onFlashCall(const QString& request) = 0;
    virtual void onFsCommand(const QString& command, const QString& args) = 0;
    virtual void onReadyStateChange(int newState) = 0;
    virtual void onProgress(int percentDone) = 0;
};

extern const IID IID_IShockwaveFlash;
extern const IID DIID__IShockwaveFlashEvents;

// Hosts the Flash ActiveX control, created without registration through the
// tarnax library; its events come out as signals.
class TarnaxWidget : public QWidget, private TarnaxSiteOwner
{
    Q_OBJECT
public:
    explicit TarnaxWidget(QWidget* parent = nullptr);
    ~TarnaxWidget() override;

    // Refused while a control is held.
    bool create(QString* error);
    void destroyControl();
    bool hasControl() const { return m_control != nullptr; }
    // The control's IShockwaveFlash (or plain IDispatch); null without one.
    IDispatch* dispatch() const { return m_dispatch; }

    static DISPID dispIdOf(IDispatch* dispatch, const wchar_t* name);
    static HRESULT invoke(IDispatch* dispatch, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result);
    static bool setStringProperty(IDispatch* dispatch, const wchar_t* name, const QString& value);
    static int readyState(IDispatch* dispatch);
    // The own control's state, -1 without one.
    int readyState() const { return readyState(m_dispatch); }

    bool setReturnValue(const QString& xml);
    QString callFunction(const QString& xml);
    void updateObjectRects();

signals:
    void flashCall(QString request);
    void fsCommand(QString command, QString args);
    void readyStateChanged(int newState);
    void loadProgress(int percentDone);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    HWND hostWindow() override;
    RECT clientRect() override;
    void onFlashCall(const QString& request) override;
    void onFsCommand(const QString& command, const QString& args) override;
    void onReadyStateChange(int newState) override;
    void onProgress(int percentDone) override;

    IOleObject* m_control = nullptr;
    IOleInPlaceObject* m_inPlaceObject = nullptr;
    IDispatch* m_dispatch = nullptr;
    IConnectionPoint* m_connectionPoint = nullptr;
    TarnaxSite* m_site = nullptr;
    TarnaxEventSink* m_sink = nullptr;
    DWORD m_adviseCookie = 0;
    bool m_inPlaceActive = false;
};

} // namespace kelm
