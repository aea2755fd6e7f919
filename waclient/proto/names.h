// Short names of the schema namespaces: code says waE2E::Message for the generated
// WAWebProtobufsE2E::Message. Include the generated header of a schema for its types.
#pragma once

// The package namespace is first opened empty, because an alias can only name a namespace that is
// already declared; this lets the header compile without any generated header. For waE2E the macro
// gives an empty namespace WAWebProtobufsE2E and then the alias waE2E for ::WAWebProtobufsE2E. The
// leading :: starts the lookup at global scope, so the list must be expanded there too.
#define WAPROTO_ALIAS(alias, package) \
  namespace package {}                \
  namespace alias = ::package;

// Both names are spelled out because one does not follow from the other: waE2E stands for
// WAWebProtobufsE2E, but waSyncAction for WAWebProtobufSyncAction, without the s. A generated
// header may come before or after this one, since it only adds to the same namespace. An alias
// cannot be reopened, so a forward declaration has to use the package name on the right.
WAPROTO_ALIAS(waCommon, WACommon)
WAPROTO_ALIAS(waWa6, WAWebProtobufsWa6)
WAPROTO_ALIAS(waAdv, WAAdv)
WAPROTO_ALIAS(waCert, WACert)
WAPROTO_ALIAS(waVnameCert, WAWebProtobufsVnameCert)
WAPROTO_ALIAS(waCompanionReg, WACompanionReg)
WAPROTO_ALIAS(waMmsRetry, WAMmsRetry)
WAPROTO_ALIAS(waE2E, WAWebProtobufsE2E)
WAPROTO_ALIAS(waAea, WAWebProtobufsAea)
WAPROTO_ALIAS(waStatusAttributions, WAStatusAttributions)
WAPROTO_ALIAS(waHistorySync, WAWebProtobufsHistorySync)
WAPROTO_ALIAS(waWeb, WAWebProtobufsWeb)
WAPROTO_ALIAS(waLidMigrationSyncPayload, WAWebProtobufLidMigrationSyncPayload)
WAPROTO_ALIAS(waSyncAction, WAWebProtobufSyncAction)
WAPROTO_ALIAS(waServerSync, WAWebProtobufsServerSync)
WAPROTO_ALIAS(waSyncdSnapshotRecovery, WAWebProtobufsSyncdSnapshotRecovery)
WAPROTO_ALIAS(waChatLockSettings, WAWebProtobufsChatLockSettings)
WAPROTO_ALIAS(waUserPassword, WAWebProtobufsUserPassword)
WAPROTO_ALIAS(waDeviceCapabilities, WAWebProtobufsDeviceCapabilities)
WAPROTO_ALIAS(waAICommon, WAWebProtobufsAICommon)
WAPROTO_ALIAS(waAICommonDeprecated, WAAICommonDeprecated)
WAPROTO_ALIAS(waMsgTransport, WAMsgTransport)
WAPROTO_ALIAS(waMsgApplication, WAMsgApplication)
WAPROTO_ALIAS(waConsumerApplication, WAConsumerApplication)
WAPROTO_ALIAS(waMultiDevice, WAMultiDevice)
WAPROTO_ALIAS(waMediaTransport, WAMediaTransport)
WAPROTO_ALIAS(waArmadilloApplication, WAArmadilloApplication)
WAPROTO_ALIAS(waArmadilloXMA, WAArmadilloXMA)
WAPROTO_ALIAS(instamadilloTransportPayload, InstamadilloTransportPayload)
WAPROTO_ALIAS(instamadilloAddMessage, InstamadilloAddMessage)
WAPROTO_ALIAS(instamadilloDeleteMessage, InstamadilloDeleteMessage)
WAPROTO_ALIAS(instamadilloSupplementMessage, InstamadilloSupplementMessage)
WAPROTO_ALIAS(instamadilloCoreTypeText, InstamadilloCoreTypeText)
WAPROTO_ALIAS(instamadilloCoreTypeMedia, InstamadilloCoreTypeMedia)
WAPROTO_ALIAS(instamadilloCoreTypeLink, InstamadilloCoreTypeLink)
WAPROTO_ALIAS(instamadilloCoreTypeCollection, InstamadilloCoreTypeCollection)
WAPROTO_ALIAS(instamadilloCoreTypeActionLog, InstamadilloCoreTypeActionLog)
WAPROTO_ALIAS(instamadilloCoreTypeAdminMessage, InstamadilloCoreTypeAdminMessage)
WAPROTO_ALIAS(instamadilloXmaContentRef, InstamadilloXmaContentRef)

#undef WAPROTO_ALIAS
