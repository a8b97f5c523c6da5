// The Service page: a group per service with its status text and Start and Stop buttons.
#pragma once

#include <memory>

#include "admin/property_sheet.h"
#include "admin/service_controller.h"

class QLabel;
class QPushButton;

namespace merrowtide::admin {

class ServicePage : public PropertyPage {
 public:
  explicit ServicePage(service::ServiceManager& manager);
  void OnSetActive() override;

  struct Group {
    std::unique_ptr<ServiceController> controller;
    std::unique_ptr<ServiceGroup> logic;
    QLabel* status = nullptr;
    QPushButton* start = nullptr;
    QPushButton* stop = nullptr;
  };
  Group& ListGroup() { return groups_[0]; }
  Group& SmtpGroup() { return groups_[1]; }

 private:
  Group groups_[2];
  bool shown_ = false;
};

}  // namespace merrowtide::admin
