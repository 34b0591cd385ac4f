#pragma once
// The console's Incidents section: one card per security incident or offboarding case of the
// server's incidents report, with its credential tasks; the signed updates of a task and the
// closing of an incident; the organization owner's confirmation of a block the server started on
// its own; this device's rotation run; and the card of this device's saved rotation work, which
// the console also shows above the Recovery section. Interface thread only.

#include <QCoro/QCoroTask>

#include "base/strict_json.h"

class QWidget;

namespace quorvane {

class OrganizationManagementPageState;
struct ManagementSections;

// Fills the "Incidents" page and the rotation progress card.
void installIncidentsSection(ManagementSections& sections);

namespace ManagementIncidents {

QWidget* incidentsPage(OrganizationManagementPageState& state);
// "Rotation progress on this device", from the trust document's rotation job or last status.
QWidget* localRotationStatus(OrganizationManagementPageState& state);

// Runs this device's pending key-rotation work now and says what remains.
QCoro::Task<> runRotations(OrganizationManagementPageState* state);
QCoro::Task<> closeIncident(OrganizationManagementPageState* state, JsonObject incident);
QCoro::Task<> updateIncident(OrganizationManagementPageState* state, JsonObject incident, JsonObject task);
// Confirms a server-reported block as a signed suspension (or hands an owner's to the Members
// section's proposal when another owner must approve it).
QCoro::Task<> adoptServerIncident(OrganizationManagementPageState* state, JsonObject incident);

}  // namespace ManagementIncidents

}  // namespace quorvane
