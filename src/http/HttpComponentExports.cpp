// Factory exports of the HTTP server, agent, client and blocking client over TCP and over TLS. A factory returns the
// component's own address, which is its HTTP interface and, laid out as the sender type, its transport
// interface at the next pointer (checked where each class is defined); a destroy deletes through the
// HTTP interface's virtual destructor.
#include "frame/ExportNew.h"
#include "http/HttpAgent.h"
#include "http/HttpClient.h"
#include "http/HttpServer.h"
#include "http/HttpSyncClient.h"

namespace tw::http {

// The sender view of a component whose first base is its HTTP interface.
template <class TSender, class TInterface, class TClass>
TSender* AsSender(TClass* pObject) {
  return reinterpret_cast<TSender*>(static_cast<TInterface*>(pObject));
}

}  // namespace tw::http

using namespace tw::http;

#define TW_EXPORT_HTTP_PAIR(CreateName, DestroyName, Sender, Interface, Class, Listener) \
  TW_API Sender* CreateName(Listener* pListener) {                                       \
    return AsSender<Sender, Interface>(tw::frame::NewForExport<Class>(pListener));       \
  }                                                                                      \
  TW_API void DestroyName(Sender* pObject) { delete static_cast<Interface*>(pObject); }

TW_EXPORT_HTTP_PAIR(TW_Create_HttpServer, TW_Destroy_HttpServer, IHttpServer, IComplexHttpResponder, CHttpServer,
                    IHttpServerListener)
TW_EXPORT_HTTP_PAIR(TW_Create_HttpAgent, TW_Destroy_HttpAgent, IHttpAgent, IComplexHttpRequester, CHttpAgent,
                    IHttpAgentListener)
TW_EXPORT_HTTP_PAIR(TW_Create_HttpClient, TW_Destroy_HttpClient, IHttpClient, IHttpRequester, CHttpClient,
                    IHttpClientListener)
TW_EXPORT_HTTP_PAIR(TW_Create_HttpSyncClient, TW_Destroy_HttpSyncClient, IHttpSyncClient, IHttpSyncRequester,
                    CHttpSyncClient, IHttpClientListener)
TW_EXPORT_HTTP_PAIR(TW_Create_HttpsServer, TW_Destroy_HttpsServer, IHttpServer, IComplexHttpResponder, CHttpsServer,
                    IHttpServerListener)
TW_EXPORT_HTTP_PAIR(TW_Create_HttpsAgent, TW_Destroy_HttpsAgent, IHttpAgent, IComplexHttpRequester, CHttpsAgent,
                    IHttpAgentListener)
TW_EXPORT_HTTP_PAIR(TW_Create_HttpsClient, TW_Destroy_HttpsClient, IHttpClient, IHttpRequester, CHttpsClient,
                    IHttpClientListener)
TW_EXPORT_HTTP_PAIR(TW_Create_HttpsSyncClient, TW_Destroy_HttpsSyncClient, IHttpSyncClient, IHttpSyncRequester,
                    CHttpsSyncClient, IHttpClientListener)
