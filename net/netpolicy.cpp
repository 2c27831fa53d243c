#include "net/netpolicy.h"

#include <QSslConfiguration>
#include <QSslSocket>

namespace kelm::netpolicy {

void installTlsPolicy()
{
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setPeerVerifyMode(QSslSocket::VerifyPeer);
    conf.setProtocol(QSsl::SecureProtocols);
    QSslConfiguration::setDefaultConfiguration(conf);
}

} // namespace kelm::netpolicy
