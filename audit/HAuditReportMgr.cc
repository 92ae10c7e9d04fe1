// The plug-in's one instance of the manager, built here once for all modules.
#include "audit/HAuditReportMgr.h"

#include "audit/HStringEx.h"
#include "platform/HDataCenter.h"

// Explicitly instantiates the manager and the vector and queue helpers for one record type, so
// their code is emitted in this object file; every manager member must compile for that type, even
// one that nothing calls.
template class HAuditReportMgr<UnauthorizedAccessReport_Local>;
template int write_node_vector<UnauthorizedAccessReport_Local>(
    HArchiveMem&, std::vector<UnauthorizedAccessReport_Local>&);
template int read_node_vector<UnauthorizedAccessReport_Local>(
    HArchiveMem&, std::vector<UnauthorizedAccessReport_Local>&, bool*);
template void log_vector<UnauthorizedAccessReport_Local>(
    const HString&, const std::vector<UnauthorizedAccessReport_Local>&);
template int read_report_queue<UnauthorizedAccessReport_Local>(
    HArchiveMem&, std::list<std::vector<UnauthorizedAccessReport_Local>>&);
