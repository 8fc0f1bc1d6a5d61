// Every public header of busport.
#ifndef BUSPORT_BUSPORT_H
#define BUSPORT_BUSPORT_H

#include "busport/AnnotatedMutex.h"
#include "busport/Export.h"
#include "busport/ThreadSafety.h"

#include "busport/interfaces/CommonMessageProperties.h"
#include "busport/interfaces/IMessageSink.h"
#include "busport/interfaces/ISerializable.h"
#include "busport/interfaces/LocalMessage.h"
#include "busport/interfaces/Logger.h"
#include "busport/interfaces/MessageDispatcher.h"
#include "busport/interfaces/UUId.h"

#include "busport/registry/ChannelRegistration.h"
#include "busport/registry/MessageAddress.h"
#include "busport/registry/MessageCallback.h"

#include "busport/request/DispatcherHelper.h"
#include "busport/request/MessageHandler.h"
#include "busport/request/RequestTopics.h"

#include "busport/adapter/BusportStatus.h"
#include "busport/adapter/DispatcherBusport.h"
#include "busport/adapter/IBusport.h"

#include "busport/payload/LUMirror.h"
#include "busport/payload/StatusReportPayload.h"
#include "busport/payload/UnencodedString.h"

#endif  // BUSPORT_BUSPORT_H
