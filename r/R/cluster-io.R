# Sending a call to one worker of a cluster and reading its answer back,
# for every kind of node the fit runs on. The parallel package's own send
# and receive (the ones behind clusterCall()) are used so that every
# worker's answer can be read before an error is raised (see cluster.R).
node_send <- function(node, fun, args) {
  send <- utils::getFromNamespace("sendCall", "parallel")
  send(node, fun, args)
}

node_recv <- function(node) {
  recv <- utils::getFromNamespace("recvData", "parallel")
  recv(node)
}
